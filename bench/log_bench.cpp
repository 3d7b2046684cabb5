// The log call through the logging controller's default logger against spdlog's own sinks called
// directly with the same pattern, on 1 and 8 threads: the in-memory ring buffer (the default
// configuration) and a rotating log file (10 MiB, three kept). At the end the program prints our
// time per record over spdlog's for each pair (the goal is at most 1.5).
//
// Both rings are filled to their 10,000 records before timing, so that both are measured as a
// long-running process sees them: spdlog's ring touches all its memory when it is made, ours as
// its first records come in (BM_RingStartAgainstSpdlog measures that start).
// BM_RingStartAgainstSpdlog: what the in-memory ring costs a short program (see below).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "logging/controller_impl.h"
#include "logging/log.h"
#include "logging/sinks/filtered_log_sink.h"
#include "logging/sinks/record_ring_sink.h"
#include "rate_reporter.h"

namespace {

enum Sink { kRingBuffer = 0, kRotatingFile = 1 };
constexpr int kRingRecords = 10000;

struct ScratchFolder {
  ScratchFolder() {
    char name[] = "/tmp/nr-logbench-XXXXXX";
    path = mkdtemp(name);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::unique_ptr<ScratchFolder> scratch;
std::unique_ptr<norv::logging::ControllerImpl> controller;
std::shared_ptr<spdlog::logger> direct;

void BM_LogCall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    scratch = std::make_unique<ScratchFolder>();
    const std::uint32_t options = state.range(0) == kRingBuffer
                                      ? (norv::logging::LogToConsole | norv::logging::InMemoryLogs)
                                      : (norv::logging::LoggingEnabled | norv::logging::LogToFile);
    controller = std::make_unique<norv::logging::ControllerImpl>(
        norv::logging::Configuration("bench", "corvidaplus", options, (scratch->path / "bench.log").string(),
                                     "", {}, 2, norv::logging::DefaultLogPattern),
        2);
    controller->Initialize();
    if (state.range(0) == kRingBuffer) {
      for (int i = 0; i < kRingRecords; ++i) NORV_LOG_INFO("record %d before timing", i);
    }
  }
  int i = 0;
  for (auto _ : state) NORV_LOG_INFO("record %d of the %s benchmark: %ls", ++i, "log call", L"wide text");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    controller.reset();
    scratch.reset();
  }
}

void BM_Spdlog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    scratch = std::make_unique<ScratchFolder>();
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (state.range(0) == kRingBuffer) {
      sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kRingRecords);
    } else {
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((scratch->path / "direct.log").string(),
                                                                    10 * 1024 * 1024, 3, false);
    }
    direct = std::make_shared<spdlog::logger>("direct", sink);
    direct->set_formatter(norv::logging::MakeLogFormatter(norv::logging::DefaultLogPattern));
    direct->set_level(spdlog::level::trace);
    if (state.range(0) == kRingBuffer) {
      for (int i = 0; i < kRingRecords; ++i) direct->info("record {} before timing", i);
    }
  }
  int i = 0;
  for (auto _ : state)
    direct->log(spdlog::source_loc{__FILE__, __LINE__, "BM_Spdlog"}, spdlog::level::info,
                "record {} of the {} benchmark: {}", ++i, "log call", "wide text");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    direct.reset();
    scratch.reset();
  }
}

// Making the in-memory ring of the default configuration (10,000 records) and logging 100 records
// into it, as a short run of a program does, against spdlog's ring buffer sink of the same size in
// the same run; "ratio" is our time over spdlog's.
template <typename Ring>
double RingStartSeconds() {
  const auto start = std::chrono::steady_clock::now();
  auto ring = std::make_shared<Ring>(kRingRecords);
  spdlog::logger logger("ring", ring);
  for (int i = 0; i < 100; ++i) logger.info("record {} of the {} benchmark", i, "ring start");
  benchmark::DoNotOptimize(ring);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RingStartAgainstSpdlog(benchmark::State& state) {
  double ours = 0;
  double anchor = 0;
  for (auto _ : state) {
    const double elapsed = RingStartSeconds<norv::logging::RecordRingSink>();
    state.SetIterationTime(elapsed);
    ours += elapsed;
    anchor += RingStartSeconds<spdlog::sinks::ringbuffer_sink_mt>();
  }
  state.counters["ratio"] = ours / anchor;
}

BENCHMARK(BM_LogCall)
    ->ArgName("sink")
    ->Arg(kRingBuffer)
    ->Arg(kRotatingFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Spdlog)
    ->ArgName("sink")
    ->Arg(kRingBuffer)
    ->Arg(kRotatingFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_RingStartAgainstSpdlog)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Our time per record over spdlog's, for every pair that ran.
void PrintRatios(const bench_support::RateReporter& reporter) {
  std::printf("\nlog call / spdlog, time per record:\n");
  for (const char* sink : {"sink:0", "sink:1"}) {
    for (const char* threads : {"threads:1", "threads:8"}) {
      const std::string suffix = std::string(sink) + "/real_time/" + threads;
      const auto ours = reporter.rate("BM_LogCall/" + suffix);
      const auto anchor = reporter.rate("BM_Spdlog/" + suffix);
      if (!ours || !anchor) continue;
      std::printf("  %-14s %-10s ours %10.0f/s  spdlog %10.0f/s  ratio %.2f\n",
                  sink[5] == '0' ? "ring buffer" : "rotating file", threads, *ours, *anchor, *anchor / *ours);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
