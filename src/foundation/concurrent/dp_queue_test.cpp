#include "foundation/concurrent/dp_queue.h"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrent/background_queue.h"
#include "foundation/concurrent/concurrent_exception.h"
#include "testing/threads.h"
#include "testing/waits.h"

namespace {

using namespace norv::concurrent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::EventCount;
using testing_support::WaitUntil;

// What one function saw when it ran.
struct Run {
  std::string label;
  bool cancelled;
  Clock::time_point at;
};

class Recorder {
 public:
  JobFunction Function(std::string label) {
    return [this, label](bool cancelled) {
      {
        std::lock_guard lock(mutex_);
        runs_.push_back({label, cancelled, Clock::now()});
      }
      count_.Add();
    };
  }
  bool WaitFor(int n) { return count_.WaitFor(n); }
  std::vector<Run> Runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Run> runs_;
  EventCount count_;
};

TEST(DpQueue, AsyncRunsFunctionsInQueueOrderOnItsWorkers) {
  auto queue = std::make_shared<DpQueue>("serial", 1, 1000);
  Recorder recorder;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(queue->async(recorder.Function(std::to_string(i))));
  ASSERT_TRUE(recorder.WaitFor(20));
  const auto runs = recorder.Runs();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(runs[i].label, std::to_string(i));
    EXPECT_FALSE(runs[i].cancelled);
  }
  std::string name;
  EventCount named;
  queue->async([&](bool) {
    name = testing_support::CurrentThreadName();
    named.Add();
  });
  ASSERT_TRUE(named.WaitFor(1));
  EXPECT_EQ(name, "serial-0");
}

TEST(DpQueue, ThreadCountIsClampedToOneToEight) {
  for (const auto& [requested, expected] : {std::pair<std::uint32_t, std::size_t>{0, 1}, {20, 8}}) {
    auto queue = std::make_shared<DpQueue>("clamp", requested, 1000);
    // `expected` functions that wait for each other can only finish on that many workers; the
    // names show no more took part.
    auto all_in = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(expected));
    std::mutex mutex;
    std::set<std::string> names;
    EventCount done;
    for (std::size_t i = 0; i < 3 * expected; ++i) {
      queue->async([&, all_in, i](bool) {
        if (i < expected) all_in->arrive_and_wait();
        {
          std::lock_guard lock(mutex);
          names.insert(testing_support::CurrentThreadName());
        }
        done.Add();  // last: the test may end once the count is reached
      });
    }
    ASSERT_TRUE(done.WaitFor(static_cast<int>(3 * expected)));
    EXPECT_EQ(names.size(), expected);
    for (const auto& name : names) EXPECT_LT(std::stoi(name.substr(6)), static_cast<int>(expected)) << name;
  }
}

TEST(DpQueue, DelayedFunctionsRunWhenDueAndTheTimerIsReArmedForAnEarlierOne) {
  auto queue = std::make_shared<DpQueue>("delays", 2, 1000);
  Recorder recorder;
  // The later job is due long after the earlier one, so that a loaded machine's delays cannot
  // make a timer left armed for the later job look re-armed.
  constexpr auto kLate = 1500ms;
  const auto scheduled = Clock::now();
  EXPECT_EQ(queue->asyncAfter(static_cast<int>(kLate.count()), recorder.Function("late"), "late job"),
            "late job");
  const std::string unnamed = queue->asyncAfter(40, recorder.Function("early"));
  EXPECT_EQ(unnamed.front(), '?');
  EXPECT_EQ(unnamed.back(), '?');
  ASSERT_TRUE(recorder.WaitFor(2));
  const auto runs = recorder.Runs();
  EXPECT_EQ(runs[0].label, "early");
  EXPECT_EQ(runs[1].label, "late");
  EXPECT_GE(runs[0].at - scheduled, 40ms);
  EXPECT_LT(runs[0].at - scheduled, kLate);  // it did not wait for the first-armed, later job
  EXPECT_GE(runs[1].at - scheduled, kLate);
  EXPECT_FALSE(runs[0].cancelled);
  EXPECT_FALSE(runs[1].cancelled);
}

TEST(DpQueue, ZeroDelayRunsAtOnceAndDelayedOnesRunInDueOrder) {
  auto queue = std::make_shared<DpQueue>("zero", 1, 1000);
  Recorder recorder;
  // Scheduled out of order. A due time lies between the clock readings around its call plus the
  // delay; two functions whose ranges do not overlap must run in due order, however long a
  // loaded machine takes over the calls.
  struct Scheduled {
    std::string label;
    Clock::time_point earliest_due, latest_due;
  };
  std::vector<Scheduled> scheduled;
  for (const auto& [label, delay] :
       {std::pair{"c", 180}, std::pair{"a", 60}, std::pair{"b", 120}, std::pair{"now", 0}}) {
    const auto before = Clock::now();
    queue->asyncAfter(delay, recorder.Function(label));
    scheduled.push_back(
        {label, before + std::chrono::milliseconds(delay), Clock::now() + std::chrono::milliseconds(delay)});
  }
  ASSERT_TRUE(recorder.WaitFor(4));
  std::map<std::string, std::size_t> position;
  for (const auto& run : recorder.Runs()) position.emplace(run.label, position.size());
  for (const auto& first : scheduled)
    for (const auto& second : scheduled)
      if (first.latest_due < second.earliest_due) {
        EXPECT_LT(position[first.label], position[second.label]) << first.label << " before " << second.label;
      }
}

TEST(DpQueue, DelayedFunctionsCountAgainstTheLimit) {
  auto queue = std::make_shared<DpQueue>("limited", 1, 2);
  Recorder recorder;
  EXPECT_FALSE(queue->asyncAfter(3'600'000, recorder.Function("one")).empty());
  EXPECT_FALSE(queue->asyncAfter(3'600'000, recorder.Function("two")).empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(queue->asyncAfter(10, recorder.Function("three")), "");
  EXPECT_FALSE(queue->async(recorder.Function("four")));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ERROR  : DpQueueImpl: asyncAfter function enqueue failed (Number of enqueuedJobs "
                        "exceeded its limit - Failed to reserve a slot for delay job.)\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("ERROR  : DpQueueImpl: async function enqueue failed (Failed to enqueue job, as "
                        "enqueuedJobs list exceeded its limit.)\n"),
            std::string::npos)
      << errors;
  queue.reset();  // the two hour-long waits end now, as cancelled, earliest first
  const auto runs = recorder.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].label, "one");
  EXPECT_TRUE(runs[0].cancelled);
  EXPECT_TRUE(runs[1].cancelled);
}

TEST(DpQueue, ALimitOfZeroIsRefused) { EXPECT_THROW(DpQueue("none", 1, 0), ConcurrentException); }

// Many threads schedule immediate and delayed work while the queue runs and is then dropped:
// every accepted function runs exactly once, the ones still waiting as cancelled.
TEST(DpQueue, ContendedSchedulingAndTeardownRunEveryAcceptedFunctionOnce) {
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  auto queue = std::make_shared<DpQueue>("contended", 4, 100000);
  std::vector<std::thread> producers;
  for (int p = 0; p < 6; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 300; ++i) {
        const auto count = [&](bool) { ++ran; };
        const bool ok =
            (i % 3 == 0) ? !queue->asyncAfter((i * 7 + p) % 40, count).empty() : queue->async(count);
        if (ok) ++accepted;
      }
    });
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(accepted, 1800);
  queue.reset();
  EXPECT_EQ(ran, accepted);
}

// A queue's own function may hold its last reference: the queue then ends on another thread
// (its end waits for its workers), and every function still queued runs once as cancelled.
TEST(DpQueue, LastReferenceDroppedByItsOwnFunctionEndsTheQueueElsewhere) {
  auto queue = std::make_shared<DpQueue>("self-held", 1, 100);
  EventCount holding, main_dropped, released;
  Recorder queued;
  ASSERT_TRUE(queue->async([&, held = queue](bool) mutable {
    holding.Add();
    ASSERT_TRUE(main_dropped.WaitFor(1));
    // The only worker is busy here, so these wait in the queue.
    for (int i = 0; i < 3; ++i) held->async(queued.Function("queued"));
    held.reset();  // the last reference
    released.Add();
  }));
  ASSERT_TRUE(holding.WaitFor(1));
  queue.reset();
  main_dropped.Add();
  ASSERT_TRUE(released.WaitFor(1)) << "the queue's end waited on its own worker";
  ASSERT_TRUE(queued.WaitFor(3));
  for (const auto& run : queued.Runs()) EXPECT_TRUE(run.cancelled);
}

class BackgroundQueue : public ::testing::Test {
 protected:
  void TearDown() override {
    if (dpBackgroundQueue()) dpShutdown(false);
  }
};

TEST_F(BackgroundQueue, DpAsyncWithoutAQueueFailsWithItsMessage) {
  ASSERT_EQ(dpBackgroundQueue(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dpAsync([](bool) { ADD_FAILURE() << "ran without a queue"; }));
  EXPECT_FALSE(dpAsync(nullptr, [](bool) {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR  : dpAsync: enqueue job failed due to missing queue.\n"
            "ERROR  : dpAsync: enqueue job failed due to missing queue.\n");
}

TEST_F(BackgroundQueue, StartupCreatesOneQueueAndDpAsyncReachesIt) {
  dpStartup();
  const auto queue = dpBackgroundQueue();
  ASSERT_NE(queue, nullptr);
  dpStartup();
  EXPECT_EQ(dpBackgroundQueue(), queue);
  std::string name;
  EventCount ran;
  EXPECT_TRUE(dpAsync([&](bool cancelled) {
    EXPECT_FALSE(cancelled);
    name = testing_support::CurrentThreadName();
    ran.Add();
  }));
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_EQ(name.rfind("background-", 0), 0u);
}

TEST_F(BackgroundQueue, ShutdownWithWaitRunsDelayedWorkNormally) {
  dpStartup();
  Recorder recorder;
  const auto scheduled = Clock::now();
  EXPECT_FALSE(dpBackgroundQueue()->asyncAfter(100, recorder.Function("delayed")).empty());
  dpShutdown(true);
  const auto runs = recorder.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].cancelled);
  EXPECT_GE(runs[0].at - scheduled, 100ms);
  EXPECT_EQ(dpBackgroundQueue(), nullptr);
}

TEST_F(BackgroundQueue, ShutdownWithoutWaitRunsDelayedWorkAtOnceAsCancelled) {
  dpStartup();
  Recorder recorder;
  dpBackgroundQueue()->asyncAfter(3'600'000, recorder.Function("delayed"));
  dpShutdown(false);
  const auto runs = recorder.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].cancelled);
}

TEST_F(BackgroundQueue, SecondShutdownOnlyLogs) {
  dpStartup();
  dpShutdown(true);
  testing::internal::CaptureStderr();
  dpShutdown(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR  : dpShutdown : No background queue to reset.\n");
  dpStartup();  // and it can come back
  EXPECT_NE(dpBackgroundQueue(), nullptr);
}

// dpShutdown without wait while a background function holds the queue: that function becomes
// its last holder, and the queue must not end on (and wait for) the function's own worker.
TEST_F(BackgroundQueue, ShutdownWithoutWaitWhileAFunctionHoldsTheQueue) {
  dpStartup();
  EventCount holding, shut_down, released;
  Recorder queued;
  ASSERT_TRUE(dpAsync([&](bool) {
    auto held = dpBackgroundQueue();
    holding.Add();
    ASSERT_TRUE(shut_down.WaitFor(1));
    held->async(queued.Function("after shutdown"));
    held.reset();
    released.Add();
  }));
  ASSERT_TRUE(holding.WaitFor(1));
  dpShutdown(false);
  shut_down.Add();
  ASSERT_TRUE(released.WaitFor(1)) << "the queue's end waited on its own worker";
  EXPECT_TRUE(queued.WaitFor(1));  // run once, normally or as cancelled
}

// Functions running during the shutdown's wait call back into the queue: nothing may block.
TEST_F(BackgroundQueue, FunctionsCallingBackDuringShutdownNeitherBlockNorGetLost) {
  dpStartup();
  auto queue = dpBackgroundQueue();
  Recorder follow_ups;
  std::atomic<int> refused{0};
  EventCount first_ran;
  for (int i = 0; i < 4; ++i) {
    dpAsync([&, queue](bool) {
      first_ran.Add();
      if (!dpAsync(follow_ups.Function("via dpAsync"))) ++refused;  // out of reach once shutting down
      queue->async(follow_ups.Function("async"));
      queue->asyncAfter(1, follow_ups.Function("asyncAfter"));
      (void)dpBackgroundQueue();
    });
  }
  queue->asyncAfter(30, [&, queue](bool) { queue->asyncAfter(0, follow_ups.Function("from delayed")); });
  dpShutdown(true);  // returns: nothing waited on a lock held by the shutdown
  EXPECT_EQ(first_ran.Count(), 4);
  const int expected = 4 * 2 + (4 - refused) + 1;
  // The queue's last holder is `queue` here: whatever it still holds runs when it goes.
  queue.reset();
  EXPECT_TRUE(follow_ups.WaitFor(expected));
  EXPECT_EQ(static_cast<int>(follow_ups.Runs().size()), expected);
}

TEST(DispatchTimer, StartsOncePerStopAndRunsItsCallbackOnce) {
  Timer timer;
  EventCount fired;
  timer.setCallback([&] { fired.Add(); });
  timer.start(0);
  ASSERT_TRUE(fired.WaitFor(1));
  try {
    timer.start(0);
    ADD_FAILURE() << "started twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Timer already started");
  }
  timer.stop();
  timer.start(1);
  ASSERT_TRUE(fired.WaitFor(2));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fired.Count(), 2);  // one-shot
}

TEST(DispatchTimer, StopBeforeTheDelayCancelsTheCallback) {
  EventCount fired;
  {
    Timer timer;
    timer.setCallback([&] { fired.Add(); });
    timer.start(3'600'000);
    const auto before = Clock::now();
    timer.stop();
    EXPECT_LT(Clock::now() - before, 10s);
    timer.start(3'600'000);
  }  // the destructor cuts the second wait short too
  EXPECT_EQ(fired.Count(), 0);
}

// The callback may stop and restart its own timer, and a thread holding a lock the callback needs
// may stop the timer while the callback waits for that lock.
TEST(DispatchTimer, StopNeverWaitsForACallbackThatWaitsForTheCaller) {
  // The worker is let go (detached) and goes on after the test may have ended (also when a wait
  // below fails): it reaches what it uses through a weak reference, and the last one to let go,
  // the test or the worker, destroys it.
  struct Shared {
    Timer timer;
    std::mutex lock;
    EventCount in_callback;
    EventCount done;
    std::atomic<pid_t> worker{0};
  };
  const auto shared = std::make_shared<Shared>();
  shared->timer.setCallback([weak = std::weak_ptr<Shared>(shared)] {
    const auto held = weak.lock();
    if (!held) return;
    held->worker = testing_support::CurrentThreadId();
    held->in_callback.Add();
    std::lock_guard lock(held->lock);
    held->timer.stop();
    held->done.Add();
  });
  {
    std::lock_guard lock(shared->lock);
    shared->timer.start(0);
    ASSERT_TRUE(shared->in_callback.WaitFor(1));
    shared->timer.stop();  // the callback is blocked on the lock: this must not wait for it
  }
  EXPECT_TRUE(shared->done.WaitFor(1));
  // The worker must be gone before the test, and maybe the process, ends.
  EXPECT_TRUE(testing_support::WaitUntilThreadEnds(shared->worker));
}

}  // namespace
