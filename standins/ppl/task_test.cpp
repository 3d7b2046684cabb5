#include "standins/ppl/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using standins::ppl::create_task;
using standins::ppl::create_task_on;
using standins::ppl::task;
using standins::ppl::task_pool;

// A gate that tasks wait on until the test opens it; waits give up after 10 s so a fault shows as
// a failure rather than a hang.
class Gate {
 public:
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// Counts arrivals; every arriving thread waits until `expected` have arrived (or 10 s passed).
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
    return all_here_.wait_for(lock, 10s, [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int expected_;
  int arrived_ = 0;
};

TEST(PplTask, GetGivesTheResultAndRethrows) {
  auto value = create_task([] { return 42; });
  EXPECT_EQ(value.get(), 42);

  std::atomic<bool> ran{false};
  auto nothing = create_task([&ran] { ran = true; });
  nothing.wait();
  EXPECT_TRUE(ran);

  auto failing = create_task([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
  // A copy of the handle sees the same outcome.
  task<int> copy = value;
  EXPECT_EQ(copy.get(), 42);
}

TEST(PplTask, WaitForReportsUnfinishedThenFinished) {
  Gate gate;
  auto blocked = create_task([&gate] { return gate.wait(); });
  EXPECT_FALSE(blocked.wait_for(0ms));
  EXPECT_FALSE(blocked.is_done());
  gate.open();
  EXPECT_TRUE(blocked.wait_for(10s));
  EXPECT_TRUE(blocked.get());
}

// Tasks that wait for each other all run at once: none waits for a free thread.
TEST(PplTask, TasksThatWaitForEachOtherAllGetAThread) {
  constexpr int count = 40;
  task_pool pool;
  Rendezvous rendezvous(count);
  std::vector<task<bool>> tasks;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(create_task_on(pool, [&rendezvous] { return rendezvous.arrive_and_wait(); }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  EXPECT_GE(pool.thread_count(), 1u);
}

TEST(PplTaskPool, QueuesOnlyBeyondItsThreadLimit) {
  task_pool pool(2);
  Gate gate;
  auto first = create_task_on(pool, [&gate] { return gate.wait(); });
  auto second = create_task_on(pool, [&gate] { return gate.wait(); });
  auto third = create_task_on(pool, [] { return 3; });
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(third.get(), 3);
}

TEST(PplTaskPool, IdleWorkersEnd) {
  task_pool pool(4, 1ms);
  create_task_on(pool, [] {}).wait();
  for (int i = 0; i < 2000 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A pool whose workers ended grows again.
  EXPECT_EQ(create_task_on(pool, [] { return 7; }).get(), 7);
}

TEST(PplTaskPool, DestructionRunsWhatWasSubmitted) {
  std::atomic<int> ran{0};
  {
    task_pool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
