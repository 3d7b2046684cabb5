// The message router against the bare executor, in the same run.
//
// Throughput: each thread posts batches of 64 SET messages to handlers that complete at once and
// waits for their future results; 1, 4 and 16 sender threads; one endpoint (every post to one
// serial queue) or eight (posts spread over eight queues). The bare executor posts the same
// function to a job queue configured as the router's ("router": 8 to 10 threads) and completes a
// promise. At the end the program prints router/bare ratios of items per second.
//
// Latency: one sender; p50 and p99 from post to the future being set, and from post to the
// completion callback running.
//
// The router logs through a logger with a null sink at info level, as a product build would (its
// texts are formatted); NORV_BENCH_LOG_LEVEL=warn (any spdlog level name) sets another level, at
// which the log calls still format their texts but the busy-queue dump is not built; with
// NORV_BENCH_NO_LOGGER set there is no logger and nothing is formatted.

#include <benchmark/benchmark.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrent/job_queue.h"
#include "rate_reporter.h"
#include "router/endpoint_base.h"
#include "router/router.h"

namespace {

using norv::protocol::Message;
using norv::router::request;
using clock_type = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr int kEndpoints = 8;

class echo_endpoint : public norv::router::endpoint_base {
 public:
  explicit echo_endpoint(int index) : endpoint_base("bench" + std::to_string(index)), index_(index) {}
  void register_routes() override {
    register_set("/ep" + std::to_string(index_),
                 [](const std::shared_ptr<request>& r) { return r->complete(); });
  }

 private:
  int index_;
};

// One started router for the whole program.
void ensure_router() {
  static const bool started = [] {
    if (std::getenv("NORV_BENCH_NO_LOGGER")) {
      spdlog::set_default_logger(nullptr);
    } else {
      spdlog::set_default_logger(
          std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
      const char* level = std::getenv("NORV_BENCH_LOG_LEVEL");
      spdlog::set_level(level ? spdlog::level::from_str(level) : spdlog::level::info);
    }
    norv::router::router::create("bench");
    for (int i = 0; i < kEndpoints; ++i) norv::router::register_endpoint(std::make_shared<echo_endpoint>(i));
    norv::router::router::instance()->perform_startup();
    return true;
  }();
  (void)started;
}

const std::vector<std::string>& paths() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> p;
    for (int i = 0; i < kEndpoints; ++i) p.push_back("/ep" + std::to_string(i));
    return p;
  }();
  return all;
}

void BM_RouterThroughput(benchmark::State& state) {
  ensure_router();
  const int endpoints = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<norv::router::future_result>> futures(kBatch);
  int next = state.thread_index();
  for (auto _ : state) {
    for (auto& f : futures) f = norv::router::post_message(paths()[next++ % endpoints], nullptr);
    for (auto& f : futures) benchmark::DoNotOptimize(f->get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RouterThroughput)
    ->ArgName("endpoints")
    ->Arg(1)
    ->Arg(8)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

class promise_job : public norv::concurrent::Job {
 public:
  explicit promise_job(std::promise<void>& done) : done_(done) {}
  void execute(bool) override { done_.set_value(); }

 private:
  std::promise<void>& done_;
};

void BM_BareExecutor(benchmark::State& state) {
  static norv::concurrent::JobQueue* queue = [] {
    auto* q = new norv::concurrent::JobQueue(norv::concurrent::kStartupActivateAndStart,
                                             norv::concurrent::kExecutorThreadPool);
    q->setLimit(
        norv::concurrent::kLimitThreads,
        static_cast<std::uint64_t>(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 8, 10)));
    q->setName("bare");
    return q;
  }();
  std::vector<std::promise<void>> promises(kBatch);
  for (auto _ : state) {
    for (auto& p : promises) {
      p = std::promise<void>();
      queue->enqueue(std::make_unique<promise_job>(p));
    }
    for (auto& p : promises) p.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareExecutor)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double micros_since(clock_type::time_point start, clock_type::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_LatencyToFuture(benchmark::State& state) {
  ensure_router();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = clock_type::now();
    norv::router::post_message("/ep0", nullptr)->get();
    micros.push_back(micros_since(start, clock_type::now()));
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_LatencyToFuture)->UseRealTime();

void BM_LatencyToCallback(benchmark::State& state) {
  ensure_router();
  std::vector<double> micros;
  for (auto _ : state) {
    std::promise<clock_type::time_point> called;
    const auto start = clock_type::now();
    Message message;
    message.set_verb(Message::SET);
    message.set_path("/ep0");
    norv::router::router::instance()->send_message(
        message, [&called](const std::shared_ptr<request>&) { called.set_value(clock_type::now()); });
    micros.push_back(micros_since(start, called.get_future().get()));
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_LatencyToCallback)->UseRealTime();

// The router/bare ratios of items per second, for every pair that ran.
void print_ratios(const bench_support::RateReporter& reporter) {
  std::printf("\nrouter / bare executor, items per second:\n");
  for (const char* threads : {"threads:1", "threads:4", "threads:16"}) {
    const auto bare = reporter.rate(std::string("BM_BareExecutor/real_time/") + threads);
    if (!bare) continue;
    for (const char* endpoints : {"endpoints:1", "endpoints:8"}) {
      const auto routed =
          reporter.rate(std::string("BM_RouterThroughput/") + endpoints + "/real_time/" + threads);
      if (!routed) continue;
      std::printf("  %-12s %-11s router %12.0f/s  bare %12.0f/s  ratio %.3f\n", threads, endpoints, *routed,
                  *bare, *routed / *bare);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  if (auto* router = norv::router::router::instance()) {
    router->perform_shutdown();
    norv::router::router::destroy();
  }
  benchmark::Shutdown();
  return 0;
}
