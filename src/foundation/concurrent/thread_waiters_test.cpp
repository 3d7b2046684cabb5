// Which ends count as waiting for the calling thread: the owners its scopes name, for as long as
// they live, every owner on a timer's worker, and a queue's own jobs for the queue.

#include "foundation/concurrent/thread_waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "foundation/concurrent/job.h"
#include "foundation/concurrent/job_queue.h"
#include "foundation/timer/timer.h"
#include "testing/waits.h"

namespace norv::concurrent {
namespace {

TEST(ThreadWaitedFor, ScopesNameTheirOwnersWhileTheyLive) {
  const int first = 0, second = 0;
  EXPECT_FALSE(endWouldWaitForCallingThread(&first));
  {
    ThreadWaitedFor outer(&first);
    EXPECT_TRUE(endWouldWaitForCallingThread(&first));
    EXPECT_FALSE(endWouldWaitForCallingThread(&second));
    {
      ThreadWaitedFor inner(&second);
      EXPECT_TRUE(endWouldWaitForCallingThread(&first)) << "an inner scope hides no outer one";
      EXPECT_TRUE(endWouldWaitForCallingThread(&second));
    }
    EXPECT_FALSE(endWouldWaitForCallingThread(&second));
    {
      ThreadWaitedFor any(kAnyOwner);
      EXPECT_TRUE(endWouldWaitForCallingThread(&second));
    }
    EXPECT_FALSE(endWouldWaitForCallingThread(&second));
  }
  EXPECT_FALSE(endWouldWaitForCallingThread(&first));
}

// A job of a queue, and what it holds as it goes, run on a thread the queue's end waits for; a
// timer's callback on one that any end may wait for. Other threads are not marked.
TEST(ThreadWaitedFor, QueueJobsAndTimerCallbacksAreMarked) {
  const int other = 0;
  JobQueue queue(kStartupActivateAndStart);
  testing_support::EventCount ran;
  std::atomic<bool> in_job{false}, in_job_other{true};
  std::atomic<int> at_job_end{-1};  // -1 while the job's hold has not gone
  struct MarkOnEnd {
    MarkOnEnd(JobQueue& queue, std::atomic<int>& seen) : queue(queue), seen(seen) {}
    ~MarkOnEnd() { seen = queue.endWouldWaitForCallingThread() ? 1 : 0; }
    JobQueue& queue;
    std::atomic<int>& seen;
  };
  auto on_end = std::make_shared<MarkOnEnd>(queue, at_job_end);
  // What the job holds goes with the job, on its worker.
  queue.enqueue(std::make_unique<impl::LambdaJob>([&, on_end = std::move(on_end)](bool) {
    in_job = queue.endWouldWaitForCallingThread();
    in_job_other = endWouldWaitForCallingThread(&other);
    ran.Add();
  }));
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_TRUE(in_job);
  EXPECT_FALSE(in_job_other);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return at_job_end != -1; }));
  EXPECT_EQ(at_job_end, 1) << "what the job held went unmarked";
  EXPECT_FALSE(queue.endWouldWaitForCallingThread());

  std::atomic<bool> in_callback{false};
  utils::timer::SingleShotTimer timer(
      0,
      [&](std::chrono::steady_clock::time_point) {
        in_callback = endWouldWaitForCallingThread(&other);
        ran.Add();
      },
      "marks", true);
  ASSERT_TRUE(ran.WaitFor(2));
  EXPECT_TRUE(in_callback);
}

}  // namespace
}  // namespace norv::concurrent
