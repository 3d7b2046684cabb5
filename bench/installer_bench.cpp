// The installer's hot paths on a large installation record.
//
// Save and load of a 10,000-file record (about 3 MB) against jq sorting and indenting the same
// file in the same run ("ratio" is our save plus load over jq's run, process start included).
// Recording files: the time per new file for 50,000 files over the time per file for 5,000
// ("growth"; near 1 when recording is not a walk of the list).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "installer/installation_file.h"
#include "installer/installation_record.h"
#include "scratch_root.h"

namespace {

namespace stdfs = std::filesystem;
using norv::protocol::installer::Installation;
using clock_type = std::chrono::steady_clock;

using bench_support::scratch_root;

std::string file_path(const stdfs::path& root, int i) {
  return root.string() + "/Program Files/NorvCorvidaPlus/integrations/plugins/component-" +
         std::to_string(i % 97) + "/resources/localized/module-" + std::to_string(i) + ".dll";
}

Installation record_of(const stdfs::path& root, int files) {
  norv::installer::installation_record record;
  record.mutable_message().mutable_product()->set_name("NorvCorvidaPlus");
  for (int i = 0; i < files; ++i) {
    record.record_file(file_path(root, i), i % 50 == 0);
    if (i % 20 == 0) record.record_folder(stdfs::path(file_path(root, i)).parent_path().string());
  }
  return record.message();
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_SaveAndLoad10000FilesAgainstJq(benchmark::State& state) {
  scratch_root root;
  const Installation record = record_of(root.path(), 10000);
  const std::string file = (root.path() / "installation.json").string();
  norv::installer::save_installation(record, file);
  const std::string jq = "jq -S . '" + file + "' > '" + (root.path() / "jq.json").string() + "'";

  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    norv::installer::save_installation(record, file);
    const Installation loaded = norv::installer::load_installation(file);
    const double elapsed = seconds_since(start);
    if (loaded.files_size() != record.files_size()) std::abort();
    state.SetIterationTime(elapsed);
    ours += elapsed;

    start = clock_type::now();
    if (std::system(jq.c_str()) != 0) std::abort();
    anchor += seconds_since(start);
  }
  state.counters["anchor_ms"] = benchmark::Counter(anchor * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / anchor;
  state.counters["file_MB"] = static_cast<double>(stdfs::file_size(file)) / 1e6;
}
BENCHMARK(BM_SaveAndLoad10000FilesAgainstJq)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Seconds per new file when `files` new files are recorded into an empty record: the best of
// three runs, so that a busy machine disturbs the comparison less.
double seconds_per_file(const stdfs::path& root, int files) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    norv::installer::installation_record record;
    const auto start = clock_type::now();
    for (int i = 0; i < files; ++i) record.record_file(file_path(root, i), false);
    best = std::min(best, seconds_since(start) / files);
  }
  return best;
}

void BM_Record50000FilesAgainst5000(benchmark::State& state) {
  const stdfs::path root = "/opt/root";
  double small = 0, large = 0;
  for (auto _ : state) {
    small += seconds_per_file(root, 5000);
    const double per_file = seconds_per_file(root, 50000);
    large += per_file;
    state.SetIterationTime(per_file * 50000);
  }
  state.counters["us_per_file_5000"] = benchmark::Counter(small * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["us_per_file_50000"] = benchmark::Counter(large * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["growth"] = large / small;
}
BENCHMARK(BM_Record50000FilesAgainst5000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
