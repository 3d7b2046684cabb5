#pragma once
// A queue that runs jobs on its own pool of named worker threads.
//
// Typical use: JobQueue queue(kStartupActivateAndStart); queue.setLimit(kLimitThreads, n);
// queue.setName("router"); then enqueue jobs from any thread. Jobs start in the order they were
// queued; with more than one worker they run concurrently. A stopped queue keeps its jobs until
// start. Destruction (or deactivate) runs every job still queued once with cancelled = true
// before it returns, so no job is silently lost. Exceptions thrown by jobs never reach the
// queue's callers. See JobQueueImpl for the thread rules.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/concurrent/concurrent_exception.h"
#include "foundation/concurrent/job.h"
#include "foundation/concurrent/job_queue_impl.h"

namespace norv::concurrent {

class JobQueue {
 public:
  // `startupState`: kStartupNone, kStartupActivate or kStartupActivateAndStart; `executorBackend`:
  // kExecutorDefault (the pool), kExecutorThreadPool or kExecutorTaskRuntime.
  explicit JobQueue(int startupState = kStartupActivateAndStart, int executorBackend = kExecutorDefault);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Throws ConcurrentException (not activated, or the waiting-jobs limit reached).
  void enqueue(std::unique_ptr<Job> job);
  void setLimit(int type, std::uint64_t value);
  // Names the executor; its threads become "<name>-<index>" when they next wake.
  void setName(const std::string& name);
  void start();
  // Not from a job of this queue: waits for the running jobs.
  void stop();
  void deactivate();
  // Whether the queue's end would wait for the calling thread: it runs (or destroys) a job of this
  // queue, or it is a thread such a job may wait for, a timer's (see thread_waiters.h). Such a
  // thread must not stop, deactivate or destroy the queue, which would wait for itself.
  bool endWouldWaitForCallingThread() const;
  // Receives, at teardown, the jobs that threw (at most limit 2 of them are kept).
  void setCrashHandler(CrashHandler handler);

 private:
  std::unique_ptr<impl::JobQueueImpl> impl_;
};

}  // namespace norv::concurrent
