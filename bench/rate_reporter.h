#pragma once
// RateReporter: the console reporter, keeping each run's items per second under its run name
// (for example "BM_Spdlog/sink:0/real_time/threads:1"), so that a benchmark program can print
// its ratios against an anchor measured in other runs of the same process. Used by the main
// thread after RunSpecifiedBenchmarks returns.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Items per second of the named run; empty when it did not run (filtered out).
  std::optional<double> rate(const std::string& run_name) const {
    const auto found = rates_.find(run_name);
    if (found == rates_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace bench_support
