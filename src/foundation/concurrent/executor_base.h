#pragma once
// What a job queue asks of the thing that runs its jobs: bring workers up and down, let them take
// jobs or not, take over jobs, drain. Two executors exist: a pool of named worker threads
// (ExecutorPool, the one every queue of the system uses) and one that runs each job as a task
// of its own (ExecutorAsync).
//
// Lock order: the owning queue's mutex may be held when backlog() and submit() are called; an
// executor never takes the queue's mutex. The blocking operations (drain, stop, deactivate) are
// called without it. None of them may be called from a job of the same queue.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/concurrent/job.h"

namespace norv::concurrent::impl {

class JobQueueImpl;

class ExecutorBase {
 public:
  explicit ExecutorBase(JobQueueImpl& queue) : queue_(queue) {}
  virtual ~ExecutorBase() = default;
  ExecutorBase(const ExecutorBase&) = delete;
  ExecutorBase& operator=(const ExecutorBase&) = delete;

  virtual void activate() = 0;
  virtual void start() = 0;
  // Runs every pending job now (marked cancelled when asked) and waits until none is pending or
  // running; the started state is restored afterwards.
  virtual void drain(bool cancel) = 0;
  // Stops taking jobs and waits for the running ones.
  virtual void stop() = 0;
  // Stops taking jobs at once, without waiting (stop or deactivate follow later); the one
  // non-blocking way down, for a thread that may be running a job itself.
  virtual void pause() = 0;
  virtual void deactivate() = 0;
  virtual void submit(std::unique_ptr<Job> job) = 0;
  // submit in two steps, for a caller that holds a lock of its own while it hands the job over:
  // the first takes the job over and says whether a thread has to be woken for it, the second
  // wakes it once the caller's lock is released, so that a woken worker does not wait for it.
  virtual bool submitWithoutWake(std::unique_ptr<Job> job) {
    submit(std::move(job));
    return false;
  }
  virtual void wakeForSubmitted() {}
  // The hand-over without the queue's mutex. The queue keeps the executor told, under its own
  // mutex, whether jobs may come in that way (activated, no flush or stop holding jobs back) and
  // how many delayed slots it has reserved; the executor checks both, and the waiting-jobs limit,
  // under its own mutex in the same step as it takes the job over. Unless taken, the job stays
  // with the caller; `wake` as for submitWithoutWake. An executor without this way reports every
  // job as closed.
  enum class Direct { kTaken, kFull, kClosed };
  virtual Direct trySubmitDirect(std::unique_ptr<Job>& job, std::uint64_t limit, bool& wake) {
    static_cast<void>(job);
    static_cast<void>(limit);
    wake = false;
    return Direct::kClosed;
  }
  virtual void setDirectAdmission(bool open, std::uint64_t reserved) {
    static_cast<void>(open);
    static_cast<void>(reserved);
  }
  // Jobs waiting, not counting running ones.
  virtual std::uint64_t backlog() = 0;
  virtual std::uint64_t running() = 0;
  virtual void setConcurrency(std::uint64_t count) = 0;
  // Stores the name and moves the name generation on (executors then wake their threads).
  virtual void setName(const std::string& name) = 0;

 protected:
  JobQueueImpl& queue_;
  std::mutex mutex_;
  std::optional<std::string> name_;    // guarded by mutex_
  std::uint64_t name_generation_ = 1;  // guarded by mutex_
};

}  // namespace norv::concurrent::impl
