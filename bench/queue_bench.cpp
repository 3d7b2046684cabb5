// The job queue and the dispatch queue against boost::asio::thread_pool, all with 8 workers:
// throughput of empty jobs queued by 1, 4, 8 and 16 producer threads, and the enqueue-to-start latency
// of those jobs (p50, p99, in microseconds). The "ratio" counter of the queue runs is their time
// per batch over asio's for the same batch, measured side by side in the same process (lower
// is better; 1 means as fast as asio). A second benchmark measures how late asyncAfter runs
// delayed functions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "foundation/concurrent/dp_queue.h"
#include "foundation/concurrent/job_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::concurrent::JobFunction;

constexpr int kWorkers = 8;
constexpr int kJobsPerBatch = 20000;

// One batch: `producers` threads queue kJobsPerBatch empty jobs through `submit`; each job notes
// how long it waited to start. Returns once every job has run.
struct Batch {
  std::vector<std::int64_t> waited_ns = std::vector<std::int64_t>(kJobsPerBatch);
  std::atomic<int> remaining{kJobsPerBatch};
  std::mutex mutex;
  std::condition_variable done;

  template <typename Submit>
  void Run(int producers, Submit submit) {
    remaining = kJobsPerBatch;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = p; i < kJobsPerBatch; i += producers) {
          const auto queued = Clock::now();
          submit([this, i, queued](bool) {
            waited_ns[i] =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - queued).count();
            if (--remaining == 0) {
              std::lock_guard lock(mutex);
              done.notify_all();
            }
          });
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return remaining == 0; });
  }

  double PercentileMicros(double fraction) {
    std::vector<std::int64_t> sorted = waited_ns;
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(fraction * (sorted.size() - 1));
    std::nth_element(sorted.begin(), at, sorted.end());
    return static_cast<double>(*at) / 1000.0;
  }
};

template <typename Submit>
double SecondsPerBatch(Batch& batch, int producers, Submit submit) {
  constexpr int kBatches = 5;
  const auto start = Clock::now();
  for (int i = 0; i < kBatches; ++i) batch.Run(producers, submit);
  return std::chrono::duration<double>(Clock::now() - start).count() / kBatches;
}

class AsioPool {
 public:
  void operator()(JobFunction function) {
    boost::asio::post(pool_, [function = std::move(function)] { function(false); });
  }
  ~AsioPool() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_{kWorkers};
};

// Runs the batch on `submit` in the timed loop, then reports latency percentiles and the ratio
// to asio's time for the same batch.
template <typename Submit>
void MeasureQueue(benchmark::State& state, Submit submit) {
  const int producers = static_cast<int>(state.range(0));
  Batch batch;
  for (auto _ : state) batch.Run(producers, submit);
  state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
  state.counters["p50_us"] = batch.PercentileMicros(0.50);
  state.counters["p99_us"] = batch.PercentileMicros(0.99);
  AsioPool asio;
  Batch baseline;
  const double asio_seconds = SecondsPerBatch(baseline, producers, std::ref(asio));
  const double our_seconds = SecondsPerBatch(batch, producers, submit);
  state.counters["ratio"] = our_seconds / asio_seconds;
  state.counters["asio_p99_us"] = baseline.PercentileMicros(0.99);
}

void BM_JobQueue(benchmark::State& state) {
  norv::concurrent::JobQueue queue;
  queue.setLimit(norv::concurrent::kLimitThreads, kWorkers);
  queue.setName("bench");
  MeasureQueue(state, [&queue](JobFunction function) {
    queue.enqueue(std::make_unique<norv::concurrent::impl::LambdaJob>(std::move(function)));
  });
}

void BM_DpQueue(benchmark::State& state) {
  auto queue = std::make_shared<norv::concurrent::DpQueue>("bench", kWorkers, 100000);
  MeasureQueue(state, [&queue](JobFunction function) { queue->async(std::move(function)); });
}

void BM_AsioThreadPool(benchmark::State& state) {
  AsioPool asio;
  const int producers = static_cast<int>(state.range(0));
  Batch batch;
  for (auto _ : state) batch.Run(producers, std::ref(asio));
  state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
  state.counters["p50_us"] = batch.PercentileMicros(0.50);
  state.counters["p99_us"] = batch.PercentileMicros(0.99);
}

// Delayed functions of 1 to 50 ms: how late they start after their due time (microseconds).
void BM_DpQueueAsyncAfterLateness(benchmark::State& state) {
  auto queue = std::make_shared<norv::concurrent::DpQueue>("bench", kWorkers, 100000);
  constexpr int kDelayed = 50;
  std::vector<std::int64_t> late_ns;
  for (auto _ : state) {
    std::vector<std::int64_t> lateness(kDelayed);
    std::atomic<int> remaining{kDelayed};
    std::mutex mutex;
    std::condition_variable done;
    for (int i = 0; i < kDelayed; ++i) {
      const int delay_ms = 1 + (i * 37) % 50;
      const auto due = Clock::now() + std::chrono::milliseconds(delay_ms);
      queue->asyncAfter(delay_ms, [&, i, due](bool) {
        lateness[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count();
        if (--remaining == 0) {
          std::lock_guard lock(mutex);
          done.notify_all();
        }
      });
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return remaining == 0; });
    late_ns.insert(late_ns.end(), lateness.begin(), lateness.end());
  }
  std::sort(late_ns.begin(), late_ns.end());
  const auto at = [&](double fraction) {
    return static_cast<double>(late_ns[static_cast<std::size_t>(fraction * (late_ns.size() - 1))]) / 1000.0;
  };
  state.counters["late_p50_us"] = at(0.50);
  state.counters["late_p99_us"] = at(0.99);
  state.counters["late_max_us"] = at(1.0);
  state.counters["early_min_us"] = at(0.0);  // negative would mean a function ran before its time
}

}  // namespace

BENCHMARK(BM_JobQueue)->ArgName("producers")->Arg(1)->Arg(4)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpQueue)->ArgName("producers")->Arg(1)->Arg(4)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioThreadPool)->ArgName("producers")->Arg(1)->Arg(4)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpQueueAsyncAfterLateness)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
