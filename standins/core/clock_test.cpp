/*
 * Tests the clock in both modes, through its own functions and through the Windows-style timing
 * calls built on it. With no guard, readings are compared with the system clocks within a
 * tolerance and sleeps must take real time. Under a `use_virtual` guard, time stands still between
 * moves, so the tests can demand exact differences. The threaded tests use event counts to learn
 * when other threads have reached a point.
 */
#include "standins/clock.h"

#include <time.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/waits.h"
#include "win/timing.h"

namespace standins::clock {
namespace {

using namespace std::chrono_literals;

// Joins the two 32-bit halves into one count of 100 ns ticks.
std::uint64_t filetime_ticks() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

std::uint64_t unbiased_ticks() {
  win::ULONGLONG now = 0;
  EXPECT_TRUE(win::QueryUnbiasedInterruptTime(&now));
  return now;
}

TEST(Clock, RealReadingsFollowTheSystemClocks) {
  // A virtual guard still alive would freeze the readings that are compared with the system here.
  ASSERT_FALSE(is_virtual());
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const std::uint64_t boot_ms = std::uint64_t(boot.tv_sec) * 1000 + std::uint64_t(boot.tv_nsec) / 1000000;
  // The two clocks are read one after the other, so a second of slack is allowed.
  EXPECT_NEAR(double(win::GetTickCount64()), double(boot_ms), 1000.0);

  // Nanoseconds divided by 100 give FILETIME's unit. FILETIME counts from 1601, so the constant
  // added below shifts the Unix time to that start.
  const auto unix_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() /
                          100;
  EXPECT_NEAR(double(filetime_ticks()), double(116444736000000000ull + unix_ticks), 1e7);  // within 1 s

  const std::uint64_t steady_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count() /
                                     100;
  EXPECT_NEAR(double(unbiased_ticks()), double(steady_ticks), 1e7);
  EXPECT_FALSE(win::QueryUnbiasedInterruptTime(nullptr));
}

TEST(Clock, RealSleepSleeps) {
  for (const win::DWORD ms : {1u, 20u}) {
    const auto start = std::chrono::steady_clock::now();
    win::Sleep(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
  }
}

TEST(Clock, VirtualSleepsEndAtOnceAndMoveEveryReading) {
  const auto real_start = std::chrono::steady_clock::now();
  // The guard has to outlive the readings below: they are taken after it and compared exactly,
  // which works only while real time does not count.
  const auto virtual_clock = use_virtual();
  const auto ticks = win::GetTickCount64();
  const auto unbiased = unbiased_ticks();
  const auto system = filetime_ticks();
  const auto steady_start = steady::now();

  for (int i = 0; i < 30; ++i) win::Sleep(1000);  // a 30 s poll

  EXPECT_EQ(win::GetTickCount64() - ticks, 30000u);
  // A millisecond is 10000 ticks of 100 ns, so 30 s make 300000000 ticks.
  EXPECT_EQ(unbiased_ticks() - unbiased, 30000u * 10000u);
  EXPECT_EQ(filetime_ticks() - system, 30000u * 10000u);
  EXPECT_EQ(steady::now() - steady_start, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);  // generous for a loaded machine
  advance(90s);
  // The 30 s slept and the 90 s advanced add up on the same offset.
  EXPECT_EQ(win::GetTickCount64() - ticks, 120000u);
}

TEST(Clock, VirtualTimeStandsStillAndNests) {
  {
    const auto outer = use_virtual();
    const auto frozen = win::GetTickCount64();
    std::this_thread::sleep_for(5ms);  // real time passes, the virtual clock does not
    EXPECT_EQ(win::GetTickCount64(), frozen);
    {
      // The inner guard must not take new bases: the reading after it is the frozen value plus its
      // 10 ms.
      const auto inner = use_virtual();
      win::Sleep(10);
    }
    EXPECT_TRUE(is_virtual());  // the outer guard still holds it
    EXPECT_EQ(win::GetTickCount64(), frozen + 10);
    EXPECT_THROW(advance(-1s), std::invalid_argument);
  }
  EXPECT_FALSE(is_virtual());
  // With the last guard gone there is no virtual clock to move, so even a valid step is refused.
  EXPECT_THROW(advance(1s), std::logic_error);
}

// Every sleeper wakes at once, whatever the others do; each Sleep moves the one shared clock, so
// two 30 s polls side by side show 60 s passed.
TEST(Clock, ThreadsSleepingOnTheVirtualClockAllWake) {
  const auto virtual_clock = use_virtual();
  const auto ticks = win::GetTickCount64();
  testing_support::EventCount polled;
  const auto poll = [&] {
    for (int i = 0; i < 30; ++i) win::Sleep(1000);
    polled.Add();
  };
  std::thread first(poll), second(poll);
  EXPECT_TRUE(polled.WaitFor(2));
  first.join();
  second.join();
  // Read after both joins, when all the moves are in: 2 threads × 30 sleeps × 1000 ms. The offset
  // is added to atomically, so sleeps running side by side lose nothing.
  EXPECT_EQ(win::GetTickCount64() - ticks, 60000u);
}

TEST(Clock, AdvanceWakesEveryWaitWhoseDeadlinePassed) {
  const auto virtual_clock = use_virtual();
  std::mutex mutex;
  // Nothing in this test notifies it; the waits are woken by the clock's moves, through the list
  // of registered conditions.
  std::condition_variable never_notified;
  testing_support::EventCount waiting, woken;
  // Read before the threads start, so the deadlines do not depend on how soon each thread gets to
  // run.
  const auto start = steady::now();
  const auto wait_for = [&](std::chrono::seconds deadline) {
    std::unique_lock lock(mutex);
    waiting.Add();
    // The predicate never holds, so the wait can end only by its deadline and must report false.
    const bool ready = wait_until(lock, never_notified, start + deadline, [] { return false; });
    EXPECT_FALSE(ready);
    EXPECT_GE(steady::now(), start + deadline);
    woken.Add();
  };
  std::thread first(wait_for, 30s), second(wait_for, 30s), later(wait_for, 60s);
  ASSERT_TRUE(waiting.WaitFor(3));

  advance(30s);
  EXPECT_TRUE(woken.WaitFor(2));  // both 30 s waits end, the 60 s one goes on
  EXPECT_EQ(woken.Count(), 2);
  // This brings the moved time to 60 s, the deadline of the third wait.
  win::Sleep(30000);  // a Sleep moves the clock for the waits too
  EXPECT_TRUE(woken.WaitFor(3));
  first.join();
  second.join();
  later.join();
}

TEST(Clock, WaitUntilEndsWhenReady) {
  for (const bool virtual_on : {false, true}) {
    SCOPED_TRACE(virtual_on ? "virtual" : "real");
    // Filled only in the second round, and emptied at its end, so that the real round runs without
    // a guard.
    std::optional<virtual_time> guard;
    if (virtual_on) guard.emplace();
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    // The notifier may get the mutex before or after the wait begins. Setting `ready` under the
    // mutex and testing it in the predicate covers both orders.
    std::thread notifier([&] {
      std::lock_guard lock(mutex);
      ready = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        wait_until(lock, changed, steady::now() + testing_support::kGenerousWait, [&] { return ready; }));
    // Let go before joining: had the wait failed early, the notifier could still need the mutex
    // and the join would hang.
    lock.unlock();
    notifier.join();
    // Left out on the virtual clock, where nothing would move the time past the 5 ms.
    if (!virtual_on) {  // a real deadline passes by itself
      lock.lock();
      EXPECT_FALSE(wait_until(lock, changed, steady::now() + 5ms, [] { return false; }));
    }
  }
}

// An interruptible sleep: on the real clock it ends when told to, or after its time; on the
// virtual clock it is a Sleep, unless it is told to end before it begins.
TEST(Clock, SleepUnlessEndsWhenToldOrAfterItsTime) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  {
    testing_support::EventCount sleeping;
    std::thread notifier([&] {
      ASSERT_TRUE(sleeping.WaitFor(1));
      std::lock_guard lock(mutex);  // free only once the sleep waits
      ready = true;
      changed.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    // Counted with the mutex held, so the notifier, once let through, still has to wait until the
    // sleep gives the mutex up.
    sleeping.Add();
    EXPECT_TRUE(sleep_unless(lock, changed, testing_support::kGenerousWait, [&] { return ready; }));
    // Ending before the full time shows that the notification ended the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kGenerousWait);
    lock.unlock();
    notifier.join();
  }
  {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    // `ready` is still true from the block above, so this sleep has a predicate of its own that
    // stays false and runs its whole time.
    EXPECT_FALSE(sleep_unless(lock, changed, 20ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  }
  const auto virtual_clock = use_virtual();
  const auto before = steady::now();
  std::unique_lock lock(mutex);
  // No other thread is needed here: the sleep itself moves the virtual clock by 30 s and reports
  // that it was not told to end.
  EXPECT_FALSE(sleep_unless(lock, changed, 30s, [] { return false; }));
  EXPECT_EQ(steady::now() - before, 30s);
  EXPECT_TRUE(sleep_unless(lock, changed, 30s, [] { return true; }));
  EXPECT_EQ(steady::now() - before, 30s);  // told before it began: no time passes
  // The caller gets its lock back held, whichever way the sleep ended.
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace standins::clock
