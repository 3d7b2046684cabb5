/*
 * Runs real timers with short intervals and checks when, how often and on which thread their
 * callbacks fire. Most tests collect firing times in a recorder, wait for a given firing and
 * compare the times with lower bounds, which a slow machine cannot break. Others call the timer
 * from its own callback or from several threads, where a wrong lock order would hang. Objects used
 * by a callback are declared before the timer is created, so they outlive its worker.
 */
#include "foundation/timer/timer.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/waits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::WaitUntil;

// Records the time of every firing and lets the test wait for the n-th one.
class Firings {
 public:
  // Stores the time before raising the count, so once WaitFor(n) has succeeded, At(n - 1) is there
  // to be read.
  void Record(Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(at);
    }
    count_.Add();
  }
  bool WaitFor(int n) { return count_.WaitFor(n); }
  int Count() { return count_.Count(); }
  Clock::time_point At(std::size_t i) {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for a firing that has not been recorded yet.
    return times_.at(i);
  }
  utils::timer::Timer::Callback Callback() {
    // Captures a bare `this`, so the recorder must outlive the timer that holds the callback.
    return [this](Clock::time_point at) { Record(at); };
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  testing_support::EventCount count_;
};

TEST(Timer, SingleShotFiresOnceAfterItsIntervalAndThenStops) {
  Firings firings;
  // Taken before the timer is built, so the measured span covers the whole wait.
  const auto started = Clock::now();
  utils::timer::SingleShotTimer timer(40, firings.Callback(), "once", true);
  EXPECT_TRUE(timer.IsRunning());
  ASSERT_TRUE(firings.WaitFor(1));
  EXPECT_GE(firings.At(0) - started, 40ms);
  // The firing is recorded inside the callback, before the worker clears its running flag, so the
  // end has to be waited for separately.
  ASSERT_TRUE(WaitUntil([&] { return !timer.IsRunning(); }));
  EXPECT_EQ(firings.Count(), 1);  // the worker has ended: no further firing can come
}

TEST(Timer, NotStartedUntilAskedAndStartArmsAFinishedTimerAgain) {
  Firings firings;
  utils::timer::SingleShotTimer timer(1, firings.Callback(), "later", false);
  EXPECT_FALSE(timer.IsRunning());
  timer.Start();
  ASSERT_TRUE(firings.WaitFor(1));
  ASSERT_TRUE(WaitUntil([&] { return !timer.IsRunning(); }));
  timer.Start();
  ASSERT_TRUE(firings.WaitFor(2));
}

TEST(Timer, StartFromTheCallbackOwesOneMoreFiringOneIntervalLater) {
  Firings firings;
  std::unique_ptr<utils::timer::Timer> timer;
  std::atomic<bool> restarted{false};
  timer = std::make_unique<utils::timer::SingleShotTimer>(
      20,
      [&](Clock::time_point at) {
        firings.Record(at);
        // Only the first firing finds the flag false. Its Start raises the owed firings from 1 to
        // 2, the firing itself takes one off, and the worker waits one more interval for the
        // other.
        if (!restarted.exchange(true)) timer->Start();
      },
      "again", false);
  // Started only now, because the callback uses `timer`, which must have been assigned first.
  timer->Start();
  ASSERT_TRUE(firings.WaitFor(2));
  EXPECT_GE(firings.At(1) - firings.At(0), 20ms);
  ASSERT_TRUE(WaitUntil([&] { return !timer->IsRunning(); }));
  EXPECT_EQ(firings.Count(), 2);
}

TEST(Timer, EveryStartOwesAFiringAndRestartsTheWait) {
  Firings firings;
  utils::timer::SingleShotTimer timer(150, firings.Callback(), "twice", false);
  timer.Start();
  std::this_thread::sleep_for(10ms);  // well inside the first wait
  const auto second_start = Clock::now();
  // Replaces the waiting worker before it has fired. The firing it owed is carried over, so the
  // new worker starts with 2 and waits the full 150 ms before each.
  timer.Start();
  ASSERT_TRUE(firings.WaitFor(2));
  EXPECT_GE(firings.At(0) - second_start, 150ms);
  EXPECT_GE(firings.At(1) - firings.At(0), 150ms);
  ASSERT_TRUE(WaitUntil([&] { return !timer.IsRunning(); }));
  EXPECT_EQ(firings.Count(), 2);
}

TEST(Timer, PeriodicPeriodIsTheIntervalPlusTheCallbackTime) {
  Firings firings;
  utils::timer::Periodic timer(
      20,
      [&](Clock::time_point at) {
        firings.Record(at);
        std::this_thread::sleep_for(15ms);
      },
      "period", true);
  ASSERT_TRUE(firings.WaitFor(3));
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  // The time is taken before the callback sleeps, so two firings are at least 15 + 20 = 35 ms
  // apart.
  EXPECT_GE(firings.At(1) - firings.At(0), 35ms);
  EXPECT_GE(firings.At(2) - firings.At(1), 35ms);
}

TEST(Timer, StopFromTheCallbackEndsTheTimerWithoutDeadlock) {
  Firings firings;
  std::unique_ptr<utils::timer::Periodic> timer;
  testing_support::EventCount stopped;
  timer = std::make_unique<utils::timer::Periodic>(
      1,
      [&](Clock::time_point at) {
        firings.Record(at);
        // Called on the worker itself, so the thread is detached instead of joined; joining itself
        // could not succeed.
        timer->Stop();
        stopped.Add();
      },
      "self stop", false);
  timer->Start();
  ASSERT_TRUE(stopped.WaitFor(1));
  // Stop has already put an idle implementation in place, so this is false even if the old worker
  // is still returning from the callback.
  EXPECT_FALSE(timer->IsRunning());
  std::this_thread::sleep_for(30ms);  // thirty intervals: a live worker would have fired again
  EXPECT_EQ(firings.Count(), 1);
  timer->Start();  // ready for a new start at once
  ASSERT_TRUE(stopped.WaitFor(2));  // the callback is done with `timer` before it goes
  timer.reset();
}

TEST(Timer, IntervalZeroKeepsTheIntervalAndNonZeroReplacesIt) {
  Firings firings;
  utils::timer::SingleShotTimer timer(10, firings.Callback(), "interval", false);
  // The first 0 keeps the 10 ms from the constructor, 80 replaces it, and the last 0 shows that
  // the 80 was kept.
  const std::pair<std::int64_t, std::chrono::milliseconds> steps[] = {{0, 10ms}, {80, 80ms}, {0, 80ms}};
  int n = 0;
  for (const auto& [argument, expected] : steps) {
    const auto started = Clock::now();
    timer.Start(argument);
    ASSERT_TRUE(firings.WaitFor(++n));
    EXPECT_GE(firings.At(n - 1) - started, expected) << "step " << n;
    // Lets the worker end before the next step, so each Start is measured on an idle timer.
    ASSERT_TRUE(WaitUntil([&] { return !timer.IsRunning(); }));
  }
}

TEST(Timer, DestroyingAnArmedTimerCutsTheWaitShortWithoutFiring) {
  Firings firings;
  const auto before = Clock::now();
  {
    utils::timer::Periodic timer(3'600'000, firings.Callback(), "hour", true);
    EXPECT_TRUE(timer.IsRunning());
  }
  EXPECT_LT(Clock::now() - before, 10s);  // far below the hour it was armed for
  // The destructor disarms the timer before waking it, and a disarmed worker leaves its loop
  // without calling the callback.
  EXPECT_EQ(firings.Count(), 0);
}

TEST(Timer, WorkerThreadCarriesTheTimerNameCutToFit) {
  std::promise<std::string> name;
  utils::timer::SingleShotTimer timer(
      0,
      [&](Clock::time_point) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
      },
      "x", true);
  // The full name is "(Single Shot Timer) x"; its first 15 bytes end after "Ti". Waiting on the
  // future also makes sure the callback has run.
  EXPECT_EQ(name.get_future().get(), "(Single Shot Ti");
}

// The callback calls into its own timer while another thread is inside Start of that timer and
// waits for the callback's worker to end: the Start must not hold the timer's mutex meanwhile.
TEST(Timer, CallbackMayCallItsTimerWhileAnotherThreadIsInStart) {
  std::unique_ptr<utils::timer::Periodic> timer;
  testing_support::EventCount in_callback;
  std::promise<void> start_requested;
  std::shared_future<void> requested = start_requested.get_future().share();
  std::atomic<int> calls{0};
  timer = std::make_unique<utils::timer::Periodic>(
      1,
      [&](Clock::time_point) {
        // Only the first firing takes part in the handshake; later ones, from restarted workers,
        // return at once.
        if (calls++ != 0) return;
        in_callback.Add();
        // Also keeps the callback away from `timer` until the pointer is assigned, since the
        // promise is fulfilled only after that.
        requested.wait();
        std::this_thread::sleep_for(10ms);  // let the other thread reach its wait for this worker
        (void)timer->IsRunning();
        // If the other Start has already put its successor in place, this call replaces that one
        // and launches its own worker, and the other Start then launches none. If not, this call
        // returns early as the worker's own. Either way the timer ends up running.
        timer->Start();
      },
      "reenter", true);
  ASSERT_TRUE(in_callback.WaitFor(1));
  start_requested.set_value();
  timer->Start();
  EXPECT_TRUE(timer->IsRunning());
  timer->Stop();
  EXPECT_FALSE(timer->IsRunning());
}

TEST(Timer, ConcurrentStartsStopsAndQueriesLeaveNoWorkerBehind) {
  std::atomic<int> fired{0};
  auto timer = std::make_unique<utils::timer::SingleShotTimer>(
      1, [&](Clock::time_point) { ++fired; }, "contention", false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index gives each thread the same sequence of calls on every run;
      // only the interleaving varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 200; ++i) {
        switch (random() % 3) {
          case 0:
            timer->Start();
            break;
          case 1:
            timer->Stop();
            break;
          default:
            (void)timer->IsRunning();
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // With the threads joined, no later Start can follow this Stop, which itself waits for the last
  // worker.
  timer->Stop();
  EXPECT_FALSE(timer->IsRunning());
  const int after_stop = fired;
  std::this_thread::sleep_for(20ms);
  // A worker left behind would fire within the 20 ms, since the interval is 1 ms, and change the
  // number.
  EXPECT_EQ(fired, after_stop);
  timer.reset();
}

}  // namespace
