/*
 * Exercises both counter families: the error at zero, blocking and timed waits, shared holders and
 * balance under contention. Waiting happens on a second thread where the count must still be
 * raised, while the test thread gives the units back. Atomic flags record on which side of the
 * last decrement a waiter came through.
 */
#include "foundation/threading/reference_counter.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/waits.h"

namespace {

using testing_support::WaitUntil;

TEST(ReferenceCounter, DecrementAtZeroThrowsAndKeepsZero) {
  utils::threading::ReferenceCounter counter;
  try {
    counter.Decrement();
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Attempt to decrement past zero.");
  }
  // The refused decrement must not have wrapped the unsigned count; a wrapped count would make
  // this test of zero fail.
  EXPECT_TRUE(counter.WaitForZeroFor(0));
  counter.Increment();
  counter.Decrement();
  EXPECT_TRUE(counter.WaitForZeroFor(0));

  norv::util::reference_counter util_counter;
  EXPECT_THROW(util_counter.decrement(), std::out_of_range);
  util_counter.wait_for_zero();  // still zero: returns at once
}

TEST(ReferenceCounter, WaitForZeroReturnsOnlyAfterTheMatchingDecrement) {
  utils::threading::ReferenceCounter counter;
  counter.WaitForZero();  // fresh: at once
  counter.Increment();
  counter.Increment();
  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    counter.WaitForZero();
    // The flag is read after the wait, so true shows that the waiter did not get through before
    // the last unit was given back.
    return released.load();
  });
  // This takes the count from 2 to 1, so the waiter may wake to test it but must go on waiting.
  counter.Decrement();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Set before the last decrement; in the other order the waiter could return and still read
  // false.
  released = true;
  counter.Decrement();
  EXPECT_TRUE(waiter.get());
}

TEST(ReferenceCounter, WaitForZeroForTestsOrTimesOut) {
  utils::threading::ReferenceCounter counter;
  EXPECT_TRUE(counter.WaitForZeroFor(0));
  EXPECT_TRUE(counter.WaitForZeroFor(-5));
  counter.Increment();
  EXPECT_FALSE(counter.WaitForZeroFor(0));
  EXPECT_FALSE(counter.WaitForZeroFor(-5));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(counter.WaitForZeroFor(50));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  // A huge interval saturates instead of overflowing into the past.
  std::thread releaser([&] { counter.Decrement(); });
  // The wait ends when the releaser takes the count from 1 to 0, or at once if that has already
  // happened.
  EXPECT_TRUE(counter.WaitForZeroFor(std::numeric_limits<std::int64_t>::max()));
  releaser.join();
}

TEST(ReferenceCounter, AcquiredHoldersKeepTheCountRaisedUntilTheLastCopyGoes) {
  norv::util::reference_counter counter;
  auto first = counter.acquire();
  auto second = counter.acquire();
  // Copying the pointer shares the holder and adds no unit: the count stays at 2, one for each
  // acquire().
  auto copy = first;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    counter.wait_for_zero();
    done = true;
  });
  first.reset();
  second.reset();
  EXPECT_FALSE(done);  // `copy` still holds one unit
  copy.reset();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(ReferenceCounter, ManyThreadsBalanceOut) {
  utils::threading::ReferenceCounter counter;
  norv::util::reference_counter util_counter;
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        counter.Increment();
        // The holder goes at the end of each pass and gives its unit back, so no explicit
        // decrement is needed.
        auto holder = util_counter.acquire();
        counter.Decrement();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(counter.WaitForZeroFor(0));
  util_counter.wait_for_zero();
}

}  // namespace
