#pragma once
// The job queue itself: admission against a limit, start and stop without losing queued jobs,
// flush, and a teardown that runs every job still queued once more as cancelled. JobQueue is
// its public face; the dispatch queues build on it directly.
//
// Threads: enqueue, start, setLimit, setName and the delayed-slot calls may come from any thread,
// jobs included. stop, flush and deactivate wait for running jobs (without the queue mutex, so
// those jobs may still enqueue or start), so a job must not call them on its own queue. Lock
// order: the queue mutex, then the executor's; the crash-info mutex is taken alone. Jobs run with
// no queue or executor lock held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/concurrent/crash_info.h"
#include "foundation/concurrent/executor_base.h"
#include "foundation/concurrent/job.h"

namespace norv::concurrent {

// Startup states of a queue.
inline constexpr int kStartupNone = 0;
inline constexpr int kStartupActivate = 1;
inline constexpr int kStartupActivateAndStart = 2;

// Executor backends.
inline constexpr int kExecutorDefault = 0;  // the thread pool
inline constexpr int kExecutorThreadPool = 1;
inline constexpr int kExecutorTaskRuntime = 2;

// Limit types for setLimit, with their defaults and accepted values.
inline constexpr int kLimitEnqueuedJobs = 1;  // jobs waiting: 100000, 1 to 4294967295
inline constexpr int kLimitCrashInfos = 2;    // stored crash infos: 100, 0 to 4294967295
inline constexpr int kLimitThreads = 3;       // worker threads: 10, 1 to 100

namespace impl {

class JobQueueImpl {
 public:
  // Throws std::invalid_argument for a startup state or backend outside the values above.
  JobQueueImpl(int startupState, int executorBackend);
  // Deactivates; held-back jobs of an unfinished flush are destroyed without running.
  virtual ~JobQueueImpl();
  JobQueueImpl(const JobQueueImpl&) = delete;
  JobQueueImpl& operator=(const JobQueueImpl&) = delete;

  void activate();
  void start();
  // Stops the workers taking jobs and waits for the running ones. Jobs enqueued meanwhile are
  // held back and queued afterwards, to run after the next start.
  void stop();
  // Ends the queue: stops the workers taking jobs, runs every pending job once as cancelled,
  // brings the workers down, then hands stored crash infos to the crash handler.
  void deactivate();
  // The first step of deactivate alone, which waits for nothing: later enqueues are refused and
  // the workers take no further job. For a job that ends its own queue; deactivate must follow
  // on another thread.
  void close();

  // Takes the job over; throws ConcurrentException when the queue is not activated or when
  // waiting jobs, held-back jobs and reserved delayed slots have reached limit 1. A refused
  // job is destroyed without running.
  void enqueue(std::unique_ptr<Job> job);
  // Runs every queued job now and waits for them; jobs enqueued meanwhile are held back and
  // queued afterwards in their order of arrival.
  void flush();

  void setLimit(int type, std::uint64_t value);
  void setName(const std::string& name);
  void setCrashHandler(CrashHandler handler);

  // Delayed jobs announced by a dispatch queue count against limit 1 until they are queued.
  void reserveDelayedSlot();
  void releaseDelayedSlot();
  // Queues a job for a slot reserved earlier, giving the slot back in the same step.
  void enqueueReserved(std::unique_ptr<Job> job);

  // Called by the executors on their threads: executes and destroys the job, keeping what a
  // crash handler needs when it throws.
  void runJob(std::unique_ptr<Job> job, bool cancelled);

  // Whether the queue's end would wait for the calling thread: it runs (or destroys) a job of
  // this queue, or it is a thread such a job may wait for (see thread_waiters.h). Such a thread
  // must not wait for the queue's jobs: an owner that lets go of the queue there ends it elsewhere.
  bool endWouldWaitForCallingThread() const;

 private:
  // Hands the job to the executor, or holds it back while a flush or stop runs; true when a worker
  // is to be woken for it (by the caller, once the queue mutex is released).
  bool submitLocked(std::unique_ptr<Job> job);
  // Once no flush or stop holds them back any more: queues the held-back jobs, or hands them to
  // `orphans` (to run as cancelled) when the queue was torn down meanwhile.
  void releaseHeldBackLocked(std::deque<std::unique_ptr<Job>>& orphans);
  // Tells the executor whether enqueue may hand jobs over without the queue mutex (activated, and
  // no flush or stop holding jobs back) and how many delayed slots are reserved; called after
  // every change of either, with the queue mutex held.
  void updateDirectAdmissionLocked();
  void deliverCrashInfos();

  std::atomic<bool> activated_{false};
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  bool flushing_ = false;                      // guarded by mutex_
  int stopping_ = 0;                           // stops waiting for their jobs; guarded by mutex_
  std::uint64_t reservedDelayed_ = 0;          // guarded by mutex_
  std::deque<std::unique_ptr<Job>> heldBack_;  // guarded by mutex_
  std::unique_ptr<ExecutorBase> executor_;
  int executorKind_;
  std::mutex crashMutex_;
  std::deque<std::unique_ptr<CrashInfo>> crashInfos_;  // guarded by crashMutex_
  CrashHandler crashHandler_;                          // guarded by crashMutex_
  std::atomic<std::uint64_t> limitEnqueued_{100000};
  std::atomic<std::uint64_t> limitCrashInfos_{100};
  std::atomic<std::uint64_t> limitThreads_{10};
};

}  // namespace impl
}  // namespace norv::concurrent
