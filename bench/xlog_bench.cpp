// The xlog log buffer: records per second that 8 producer threads store into the ring (the
// log thread draining at the same time), against spdlog's asynchronous logger (a queue and one
// worker, overrunning its oldest entries instead of blocking, like the ring that refuses) on a
// null sink; and the log thread's drain rate, records taken out of a filled ring per second.
// Compare items_per_second of BM_XlogRing with BM_SpdlogAsync; "lost" counts refused records.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "logging/xlog/log_buffer.h"

namespace {

const std::string kMessage(96, 'x');

xlog::LogBuffer::Globals::Options null_output(bool log_thread) {
  xlog::LogBuffer::Globals::Options options;
  options.output = [](std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, const char* record) {
    benchmark::DoNotOptimize(record);
  };
  options.flush = [](const char*) {};
  options.start_log_thread = log_thread;
  return options;
}

void BM_XlogRing(benchmark::State& state) {
  static xlog::LogBuffer::Globals globals(null_output(true));
  const auto before = globals.lost_total();
  for (auto _ : state) {
    benchmark::DoNotOptimize(globals.insert(1, 2, static_cast<std::uint32_t>(state.thread_index()), 2,
                                            "bench", "BM_XlogRing", kMessage.data(), kMessage.size()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["lost"] = static_cast<double>(globals.lost_total() - before);
}
BENCHMARK(BM_XlogRing)->Threads(8)->UseRealTime();

void BM_SpdlogAsync(benchmark::State& state) {
  static const auto logger = [] {
    spdlog::init_thread_pool(12500, 1);
    return std::make_shared<spdlog::async_logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>(),
                                                  spdlog::thread_pool(),
                                                  spdlog::async_overflow_policy::overrun_oldest);
  }();
  for (auto _ : state) logger->info("{}", kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogAsync)->Threads(8)->UseRealTime();

void BM_XlogDrain(benchmark::State& state) {
  constexpr int kRecords = 9000;  // below four fifths of a default ring: no enlargement
  xlog::LogBuffer::Globals globals(null_output(false));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kRecords; ++i)
      globals.insert(1, 2, 3, 2, "bench", "BM_XlogDrain", kMessage.data(), kMessage.size());
    state.ResumeTiming();
    while (globals.output_from_oldest_buffer()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_XlogDrain);

}  // namespace
