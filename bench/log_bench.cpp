// The log call through the logging controller's default logger against spdlog's own sinks called
// directly with the same pattern, on 1 and 8 threads: the in-memory ring buffer (the default
// configuration) and a rotating log file (10 MiB, three kept). Compare items_per_second of
// BM_LogCall/<sink> with BM_Spdlog/<sink>: the goal is at most 1.5 times spdlog's time per record.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "logging/controller_impl.h"
#include "logging/log.h"
#include "logging/sinks/filtered_log_sink.h"

namespace {

enum Sink { kRingBuffer = 0, kRotatingFile = 1 };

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
      sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000);
    } else {
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((scratch->path / "direct.log").string(),
                                                                    10 * 1024 * 1024, 3, false);
    }
    direct = std::make_shared<spdlog::logger>("direct", sink);
    direct->set_formatter(norv::logging::MakeLogFormatter(norv::logging::DefaultLogPattern));
    direct->set_level(spdlog::level::trace);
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

}  // namespace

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
