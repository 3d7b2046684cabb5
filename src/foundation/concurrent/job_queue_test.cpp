#include "foundation/concurrent/job_queue.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/threads.h"
#include "testing/waits.h"

namespace {

using namespace norv::concurrent;
using testing_support::EventCount;
using testing_support::WaitUntil;

std::unique_ptr<Job> MakeJob(JobFunction function, std::string name = {}) {
  return std::make_unique<impl::LambdaJob>(std::move(function), std::move(name));
}

template <typename Operation>
std::string MessageOf(Operation operation) {
  try {
    operation();
  } catch (const ConcurrentException& e) {
    return e.what();
  }
  return "no exception";
}

// Counts runs, split by the cancelled flag.
struct Runs {
  std::atomic<int> normal{0};
  std::atomic<int> cancelled{0};
  JobFunction Counter() {
    return [this](bool was_cancelled) { ++(was_cancelled ? cancelled : normal); };
  }
};

TEST(JobQueue, EnqueueNeedsAnActivatedQueueAndAStartedOneToRun) {
  JobQueue idle(kStartupNone);
  EXPECT_EQ(MessageOf([&] { idle.enqueue(MakeJob([](bool) {})); }),
            "Not allowed to `enqueue()` on a JobQueue that is not activated.");

  EventCount ran;
  JobQueue queue(kStartupActivate);
  queue.enqueue(MakeJob([&](bool cancelled) {
    EXPECT_FALSE(cancelled);
    ran.Add();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.Count(), 0);  // accepted, waiting for start
  queue.start();
  EXPECT_TRUE(ran.WaitFor(1));
}

TEST(JobQueue, StateMisuseIsRefusedWithItsText) {
  JobQueue idle(kStartupNone);
  EXPECT_EQ(MessageOf([&] { idle.start(); }), "Not allowed to 'start()' a JobQueue that is not activated.");
  EXPECT_EQ(MessageOf([&] { idle.stop(); }), "Not allowed to 'stop()' a JobQueue that is not activated.");

  JobQueue queue;
  EXPECT_EQ(MessageOf([&] { queue.start(); }),
            "Not allowed to 'start()' a JobQueue that is already started.");
  queue.stop();
  EXPECT_EQ(MessageOf([&] { queue.stop(); }), "Not allowed to 'stop()' a JobQueue that is not started.");
  queue.start();

  impl::JobQueueImpl direct(kStartupActivate, kExecutorDefault);
  EXPECT_EQ(MessageOf([&] { direct.activate(); }),
            "Not allowed to `activate()` a JobQueue that is already activated.");
  impl::JobQueueImpl inactive(kStartupNone, kExecutorDefault);
  EXPECT_EQ(MessageOf([&] { inactive.flush(); }),
            "Not allowed to 'flush()' a JobQueue that is not activated.");
  EXPECT_EQ(MessageOf([&] { inactive.releaseDelayedSlot(); }),
            "Attempting to release a delayed job when the count is already zero.");
}

TEST(JobQueue, BadConstructorArgumentsAreInvalid) {
  try {
    JobQueue queue(3);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "JobQueue constructor: Invalid `startupState` argument!");
  }
  try {
    JobQueue queue(kStartupNone, 3);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "JobQueue constructor: Invalid `executorBackend` argument!");
  }
}

// A stopped queue with one worker: a limit set before activation leaves no surplus workers
// that could take jobs while the test looks at the backlog.
std::unique_ptr<impl::JobQueueImpl> SingleWorkerQueue() {
  auto queue = std::make_unique<impl::JobQueueImpl>(kStartupNone, kExecutorThreadPool);
  queue->setLimit(kLimitThreads, 1);
  queue->activate();
  return queue;
}

TEST(JobQueue, LimitCountsWaitingJobsOnly) {
  EventCount ran;
  EventCount holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool destroyed = false;
  struct Tracked : Job {
    explicit Tracked(bool& flag) : flag(flag) {}
    ~Tracked() override { flag = true; }
    void execute(bool) override { ADD_FAILURE() << "a refused job ran"; }
    bool& flag;
  };
  auto queue = SingleWorkerQueue();
  queue->setLimit(kLimitEnqueuedJobs, 2);
  queue->enqueue(MakeJob([&](bool) { ran.Add(); }));
  queue->enqueue(MakeJob([&](bool) { ran.Add(); }));
  EXPECT_EQ(MessageOf([&] { queue->enqueue(std::make_unique<Tracked>(destroyed)); }),
            "Failed to enqueue job, as enqueuedJobs list exceeded its limit.");
  EXPECT_TRUE(destroyed);
  queue->start();
  ASSERT_TRUE(ran.WaitFor(2));
  // Finished jobs no longer count, nor does a running one: hold one in the worker.
  queue->enqueue(MakeJob([&](bool) {
    holding.Add();
    released.wait();
  }));
  ASSERT_TRUE(holding.WaitFor(1));
  queue->enqueue(MakeJob([&](bool) { ran.Add(); }));
  queue->enqueue(MakeJob([&](bool) { ran.Add(); }));
  EXPECT_EQ(MessageOf([&] { queue->enqueue(MakeJob([](bool) {})); }),
            "Failed to enqueue job, as enqueuedJobs list exceeded its limit.");
  release.set_value();
  EXPECT_TRUE(ran.WaitFor(4));
  queue.reset();
}

// Producers and delayed-slot reservations racing for the last places of a stopped queue: together
// they get exactly the limit, however their calls interleave, and every accepted job runs.
TEST(JobQueue, RacingProducersAndReservationsGetExactlyTheLimit) {
  constexpr int kLimit = 300;
  constexpr int kProducers = 6;
  constexpr int kTriesEach = 80;  // more than the limit in all
  for (int round = 0; round < 10; ++round) {
    Runs runs;
    std::atomic<int> accepted{0};
    std::atomic<int> reserved{0};
    std::atomic<int> refused{0};
    auto queue = SingleWorkerQueue();
    queue->setLimit(kLimitEnqueuedJobs, kLimit);
    std::latch go(kProducers + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kTriesEach; ++i) {
          try {
            queue->enqueue(MakeJob(runs.Counter()));
            ++accepted;
          } catch (const ConcurrentException& error) {
            EXPECT_STREQ(error.what(), "Failed to enqueue job, as enqueuedJobs list exceeded its limit.");
            ++refused;
          }
        }
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < kTriesEach; ++i) {
        try {
          queue->reserveDelayedSlot();
          ++reserved;
        } catch (const ConcurrentException&) {
          ++refused;
        }
      }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted + reserved, kLimit) << "round " << round;
    EXPECT_EQ(refused, (kProducers + 1) * kTriesEach - kLimit) << "round " << round;
    // A reserved slot given back makes room for exactly one more job.
    if (reserved > 0) {
      EXPECT_THROW(queue->enqueue(MakeJob(runs.Counter())), ConcurrentException);
      queue->releaseDelayedSlot();
      queue->enqueue(MakeJob(runs.Counter()));
      ++accepted;
      EXPECT_THROW(queue->enqueue(MakeJob(runs.Counter())), ConcurrentException);
    }
    queue->start();
    ASSERT_TRUE(WaitUntil([&] { return runs.normal == accepted; })) << "round " << round;
    for (int i = 1; i < reserved; ++i) queue->releaseDelayedSlot();
    queue.reset();
    EXPECT_EQ(runs.normal, accepted);
    EXPECT_EQ(runs.cancelled, 0);
  }
}

TEST(JobQueue, SetLimitAcceptsOnlyItsRanges) {
  JobQueue queue;
  const std::pair<int, std::uint64_t> refused[] = {{kLimitThreads, 0},
                                                   {kLimitThreads, 101},
                                                   {kLimitEnqueuedJobs, 0},
                                                   {4, 1},
                                                   {0, 1},
                                                   {kLimitCrashInfos, 4294967296u}};
  for (const auto& [type, value] : refused) {
    EXPECT_EQ(MessageOf([&] { queue.setLimit(type, value); }),
              "Invoked 'setLimit()' with unknown limit type or limit out of range!")
        << type << " " << value;
  }
  for (const auto& [type, value] : {std::pair<int, std::uint64_t>{kLimitCrashInfos, 0},
                                    {kLimitThreads, 1},
                                    {kLimitThreads, 100},
                                    {kLimitEnqueuedJobs, 4294967295u}}) {
    EXPECT_NO_THROW(queue.setLimit(type, value)) << type << " " << value;
  }
}

TEST(JobQueue, DestroyingAStoppedQueueRunsEveryPendingJobOnceAsCancelled) {
  Runs runs;
  {
    JobQueue queue(kStartupActivate);
    for (int i = 0; i < 5; ++i) queue.enqueue(MakeJob(runs.Counter()));
  }
  EXPECT_EQ(runs.cancelled, 5);
  EXPECT_EQ(runs.normal, 0);
}

TEST(JobQueue, TeardownLetsTheRunningJobFinishAndCancelsTheRest) {
  Runs runs;
  std::atomic<bool> running_job_cancelled{true};
  EventCount started;
  std::atomic<bool> may_finish{false};
  auto queue = SingleWorkerQueue();
  queue->start();
  queue->enqueue(MakeJob([&](bool cancelled) {
    running_job_cancelled = cancelled;
    started.Add();
    EXPECT_TRUE(WaitUntil([&] { return may_finish.load(); }));
  }));
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 4; ++i) queue->enqueue(MakeJob(runs.Counter()));
  impl::JobQueueImpl* const raw = queue.get();  // alive until the running job is let go
  std::thread destroyer([&] { queue.reset(); });
  // Let the running job finish only once the teardown has begun (new jobs are refused) and has
  // had a moment to stop the worker taking more.
  EXPECT_TRUE(
      WaitUntil([&] { return MessageOf([&] { raw->enqueue(MakeJob([](bool) {})); }) != "no exception"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  may_finish = true;
  destroyer.join();
  EXPECT_FALSE(running_job_cancelled);
  EXPECT_EQ(runs.cancelled, 4);
  EXPECT_EQ(runs.normal, 0);
}

TEST(JobQueue, AThrowingJobDoesNotStopItsWorkerAndReachesTheCrashHandler) {
  struct Report {
    std::uint64_t id;
    std::string name;
    std::string what;
  };
  std::vector<Report> reported;
  std::uint64_t thrower_id = 0;
  EventCount ran;
  auto queue = SingleWorkerQueue();  // the job after the throwing ones needs the same worker
  queue->setCrashHandler([&](const CrashInfo& info, const std::exception& error) {
    EXPECT_EQ(info.id, info.job->id());
    reported.push_back({info.id, info.name, error.what()});
  });
  auto thrower = MakeJob([](bool) { throw std::runtime_error("job failed"); }, "thrower");
  thrower_id = thrower->id();
  queue->enqueue(std::move(thrower));
  queue->enqueue(MakeJob([](bool) { throw 42; }, "not a std::exception"));
  queue->enqueue(MakeJob([&](bool) { ran.Add(); }));
  queue->start();
  EXPECT_TRUE(ran.WaitFor(1));
  EXPECT_TRUE(reported.empty());  // delivered at teardown
  queue.reset();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].id, thrower_id);
  EXPECT_EQ(reported[0].name, "thrower");
  EXPECT_EQ(reported[0].what, "job failed");
}

TEST(JobQueue, CrashInfosAreKeptUpToTheirLimit) {
  int reported = 0;
  EventCount thrown;
  {
    JobQueue queue;
    queue.setLimit(kLimitCrashInfos, 2);
    queue.setCrashHandler([&](const CrashInfo&, const std::exception&) { ++reported; });
    for (int i = 0; i < 5; ++i) {
      queue.enqueue(MakeJob([&](bool) {
        thrown.Add();
        throw std::runtime_error("x");
      }));
    }
    EXPECT_TRUE(thrown.WaitFor(5));
  }
  EXPECT_EQ(reported, 2);
}

TEST(JobQueue, UnnamedJobsAreNamedByTheirIncreasingIds) {
  auto first = MakeJob([](bool) {});
  auto second = MakeJob([](bool) {});
  EXPECT_EQ(first->name(), "?" + std::to_string(first->id()) + "?");
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(MakeJob([](bool) {}, "named")->name(), "named");
}

// Runs `count` jobs that all wait for each other (so each needs a worker of its own) and returns
// the names of the threads they ran on.
template <typename Queue>
std::set<std::string> NamesOfConcurrentJobs(Queue& queue, int count) {
  auto all_in = std::make_shared<std::latch>(count);
  std::mutex mutex;
  std::set<std::string> names;
  EventCount done;
  for (int i = 0; i < count; ++i) {
    queue.enqueue(MakeJob([&, all_in](bool) {
      all_in->arrive_and_wait();
      {
        std::lock_guard lock(mutex);
        names.insert(testing_support::CurrentThreadName());
      }
      done.Add();  // last: the test may end once the count is reached
    }));
  }
  EXPECT_TRUE(done.WaitFor(count));
  return names;
}

TEST(JobQueue, WorkersAreNamedAfterTheQueueAndRenamedWhenTheyWake) {
  impl::JobQueueImpl queue(kStartupNone, kExecutorThreadPool);
  queue.setLimit(kLimitThreads, 3);
  queue.setName("router");
  queue.activate();
  queue.start();
  EXPECT_EQ(NamesOfConcurrentJobs(queue, 3), (std::set<std::string>{"router-0", "router-1", "router-2"}));
  queue.setName("courier");
  EXPECT_EQ(NamesOfConcurrentJobs(queue, 3), (std::set<std::string>{"courier-0", "courier-1", "courier-2"}));
}

TEST(JobQueue, GrowingTheLimitAddsWorkersAtOnce) {
  JobQueue queue;
  queue.setName("grow");
  queue.setLimit(kLimitThreads, 1);
  queue.setLimit(kLimitThreads, 6);
  EXPECT_EQ(NamesOfConcurrentJobs(queue, 6).size(), 6u);  // six jobs waiting for each other
  queue.setLimit(kLimitThreads, 2);
  EXPECT_EQ(NamesOfConcurrentJobs(queue, 2).size(), 2u);
}

// Workers that were started under a higher limit leave once it is lowered; none of them takes
// one more job on its way out.
TEST(JobQueue, ShrinkingTheLimitBoundsTheJobsRunningAtOnce) {
  JobQueue queue;
  queue.setName("shrink");
  queue.setLimit(kLimitThreads, 6);
  ASSERT_EQ(NamesOfConcurrentJobs(queue, 6).size(), 6u);  // six workers are up and idle
  queue.setLimit(kLimitThreads, 2);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  EventCount started;
  EventCount done;
  for (int i = 0; i < 6; ++i) {
    queue.enqueue(MakeJob([&](bool) {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      started.Add();
      {
        std::unique_lock lock(mutex);
        released_cv.wait_for(lock, testing_support::kGenerousWait, [&] { return released; });
      }
      --running;
      done.Add();
    }));
  }
  ASSERT_TRUE(started.WaitFor(2));
  EXPECT_FALSE(started.WaitFor(3, std::chrono::milliseconds(300))) << "a third job ran beside the two";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(done.WaitFor(6));
  EXPECT_EQ(most.load(), 2);
}

// A worker is woken for a new job only while more workers sleep than are already being woken,
// since awake ones take every pending job before they sleep. Jobs queued at the same moment from
// several threads, each needing a worker of its own (they wait for each other), show whether a
// skipped wake ever leaves a job without a worker: the round would never complete.
TEST(JobQueue, JobsQueuedAtOnceFromManyThreadsEachFindAWorker) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 200;
  JobQueue queue;
  queue.setLimit(kLimitThreads, kWorkers);
  EventCount arrived;
  EventCount done;
  std::atomic<int> stranded{0};
  for (int round = 1; round <= kRounds && stranded == 0; ++round) {
    std::latch go(kWorkers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kWorkers; ++p) {
      producers.emplace_back([&, round] {
        go.arrive_and_wait();
        queue.enqueue(MakeJob([&, round](bool) {
          arrived.Add();
          if (!arrived.WaitFor(round * kWorkers, std::chrono::seconds(5))) ++stranded;
          done.Add();
        }));
      });
    }
    for (auto& producer : producers) producer.join();
    ASSERT_TRUE(done.WaitFor(round * kWorkers)) << "round " << round;
  }
  EXPECT_EQ(stranded, 0) << "a job waited for a partner that found no worker";
}

TEST(JobQueue, JobsStartInTheOrderTheyWereQueued) {
  std::vector<int> order;
  EventCount done;
  auto queue = SingleWorkerQueue();
  for (int i = 0; i < 50; ++i) {
    queue->enqueue(MakeJob([&, i](bool) {
      order.push_back(i);
      done.Add();
    }));
  }
  queue->start();
  ASSERT_TRUE(done.WaitFor(50));
  queue.reset();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(JobQueue, FlushRunsEverythingQueuedAndHoldsBackWhatArrivesMeanwhile) {
  Runs runs;
  std::atomic<int> held_back_ran{0};
  impl::JobQueueImpl queue(kStartupActivate, kExecutorThreadPool);  // stopped: flush still runs jobs
  for (int i = 0; i < 5; ++i) {
    queue.enqueue(MakeJob([&](bool cancelled) {
      runs.Counter()(cancelled);
      // Arrives during the flush: held back, queued after it, and (the queue being stopped) not
      // run until start.
      queue.enqueue(MakeJob([&](bool) { ++held_back_ran; }));
    }));
  }
  queue.flush();
  EXPECT_EQ(runs.normal, 5);
  EXPECT_EQ(held_back_ran, 0);
  queue.start();
  EXPECT_TRUE(WaitUntil([&] { return held_back_ran == 5; }));
}

// stop() waits for the running jobs without holding the queue's lock: a running job may still
// enqueue, and what it enqueues waits for the next start, as anything enqueued after stop.
TEST(JobQueue, StopWaitsForARunningJobThatEnqueues) {
  auto queue = std::make_unique<JobQueue>(kStartupActivateAndStart);
  EventCount job_running, stop_called, follow_up_ran, stop_returned;
  std::atomic<pid_t> stopper{0};
  std::atomic<bool> enqueued{false};
  queue->enqueue(MakeJob([&](bool) {
    job_running.Add();
    ASSERT_TRUE(stop_called.WaitFor(1));
    // The stopping thread sleeps now: stop() is waiting for this very job.
    ASSERT_TRUE(testing_support::WaitUntilThreadSleeps(stopper));
    queue->enqueue(MakeJob([&](bool cancelled) {
      if (!cancelled) follow_up_ran.Add();
    }));
    enqueued = true;
  }));
  ASSERT_TRUE(job_running.WaitFor(1));
  std::thread stopping([&] {
    stopper = testing_support::CurrentThreadId();
    stop_called.Add();
    queue->stop();
    stop_returned.Add();
  });
  if (!stop_returned.WaitFor(1)) {
    // Deadlocked: leave the stuck threads and queue behind rather than hang the suite.
    stopping.detach();
    (void)queue.release();
    FAIL() << "stop() and a job that enqueues wait for each other";
  }
  stopping.join();
  EXPECT_TRUE(enqueued);
  EXPECT_EQ(follow_up_ran.Count(), 0);  // held while stopped
  queue->start();
  EXPECT_TRUE(follow_up_ran.WaitFor(1));
}

// A start that comes while a stop waits for its running job wins: the queue ends up started.
TEST(JobQueue, StartDuringAStopLeavesTheQueueStarted) {
  auto queue = std::make_unique<JobQueue>(kStartupActivateAndStart);
  EventCount job_running, stop_called, stop_returned, later_ran;
  std::atomic<pid_t> stopper{0};
  queue->enqueue(MakeJob([&](bool) {
    job_running.Add();
    ASSERT_TRUE(stop_called.WaitFor(1));
    ASSERT_TRUE(testing_support::WaitUntilThreadSleeps(stopper));
    queue->start();
  }));
  ASSERT_TRUE(job_running.WaitFor(1));
  std::thread stopping([&] {
    stopper = testing_support::CurrentThreadId();
    stop_called.Add();
    queue->stop();
    stop_returned.Add();
  });
  if (!stop_returned.WaitFor(1)) {
    stopping.detach();
    (void)queue.release();
    FAIL() << "stop() and a job that starts the queue wait for each other";
  }
  stopping.join();
  queue->enqueue(MakeJob([&](bool cancelled) {
    if (!cancelled) later_ran.Add();
  }));
  EXPECT_TRUE(later_ran.WaitFor(1));
  EXPECT_EQ(MessageOf([&] { queue->start(); }),
            "Not allowed to 'start()' a JobQueue that is already started.");
}

TEST(JobQueue, ASecondFlushAtTheSameTimeIsRefused) {
  std::string message;
  impl::JobQueueImpl queue(kStartupActivate, kExecutorThreadPool);  // stopped: only the flush runs it
  queue.enqueue(MakeJob([&](bool) { message = MessageOf([&] { queue.flush(); }); }));
  queue.flush();
  EXPECT_EQ(message, "Not allowed to 'flush()' a JobQueue that is being flushed.");
}

// Producers keep queueing while the queue is torn down: every accepted job runs exactly once
// (normally or cancelled), every refused one is reported to its producer, none is lost.
TEST(JobQueue, ContendedProducersDuringTeardownLoseNoJob) {
  for (const int backend : {kExecutorThreadPool, kExecutorTaskRuntime}) {
    Runs runs;
    std::atomic<int> accepted{0};
    auto queue = std::make_unique<JobQueue>(kStartupActivateAndStart, backend);
    queue->setLimit(kLimitThreads, 4);
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 8; ++p) {
      producers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        const int jobs = backend == kExecutorThreadPool ? 2000 : 300;  // one thread per task
        for (int i = 0; i < jobs; ++i) {
          try {
            queue->enqueue(MakeJob(runs.Counter()));
            ++accepted;
          } catch (const ConcurrentException&) {
            break;  // torn down: every later call is refused the same way
          }
        }
      });
    }
    go = true;
    ASSERT_TRUE(WaitUntil([&] { return runs.normal > 100; }));
    queue->deactivate();
    for (auto& producer : producers) producer.join();
    queue.reset();
    EXPECT_EQ(runs.normal + runs.cancelled, accepted) << "backend " << backend;
    EXPECT_GT(accepted, 0);
  }
}

TEST(JobQueue, TaskExecutorRunsJobsAndCancelsWhatIsLeftAtTeardown) {
  Runs runs;
  {
    JobQueue queue(kStartupActivateAndStart, kExecutorTaskRuntime);
    queue.setLimit(kLimitThreads, 3);
    queue.setName("tasks");
    EventCount done;
    std::mutex mutex;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
      queue.enqueue(MakeJob(
          [&](bool) {
            {
              std::lock_guard lock(mutex);
              names.insert(testing_support::CurrentThreadName());
            }
            done.Add();  // last: the test may end once the count is reached
          },
          "t"));
    }
    ASSERT_TRUE(done.WaitFor(20));
    for (const auto& name : names) EXPECT_EQ(name.rfind("tasks-", 0), 0u) << name;
    queue.stop();
    for (int i = 0; i < 5; ++i) queue.enqueue(MakeJob(runs.Counter()));
  }
  EXPECT_EQ(runs.cancelled, 5);
  EXPECT_EQ(runs.normal, 0);
}

}  // namespace
