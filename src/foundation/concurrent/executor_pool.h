#pragma once
// The thread-pool executor: a fixed number of named worker threads ("<name>-<index>") taking jobs
// first in, first out. Workers come up one after another (each starts the next), sleep on a
// condition variable and are woken only by work (at most one sleeping worker per new job),
// renames, resizing or shutdown; the callers that wait for the pool's state sleep on a second
// one. Surplus workers after a shrink end when they next wake. All state is guarded by the
// executor mutex.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "foundation/concurrent/executor_base.h"

namespace norv::concurrent::impl {

class PoolJobContext {
 public:
  PoolJobContext(JobQueueImpl& queue, std::unique_ptr<Job> job) : queue_(queue), job_(std::move(job)) {}
  PoolJobContext(PoolJobContext&&) = default;
  virtual ~PoolJobContext() = default;

  void cancel() { cancelled_ = true; }
  // Runs the job through its queue (which also destroys it).
  void run();

 private:
  JobQueueImpl& queue_;
  std::unique_ptr<Job> job_;
  bool cancelled_ = false;
};

class ExecutorPool : public virtual ExecutorBase {
 public:
  explicit ExecutorPool(JobQueueImpl& queue) : ExecutorBase(queue) {}
  // Stops, then joins every worker thread.
  ~ExecutorPool() override;

  void activate() override;
  void start() override;
  void drain(bool cancel) override;
  void stop() override;
  void pause() override;
  void deactivate() override;
  void submit(std::unique_ptr<Job> job) override;
  bool submitWithoutWake(std::unique_ptr<Job> job) override;
  void wakeForSubmitted() override;
  Direct trySubmitDirect(std::unique_ptr<Job>& job, std::uint64_t limit, bool& wake) override;
  void setDirectAdmission(bool open, std::uint64_t reserved) override;
  std::uint64_t backlog() override;
  std::uint64_t running() override;
  void setConcurrency(std::uint64_t count) override;
  void setName(const std::string& name) override;

 private:
  // Starts one more worker; false (and logged) when no thread can be created.
  bool startWorker(std::unique_lock<std::mutex>& lock);
  // Appends the job; true when a sleeping worker has to be woken for it. Under mutex_.
  bool appendLocked(std::unique_ptr<Job> job);
  void workerMain();
  void applyName(std::uint64_t index, std::uint64_t& applied_generation);

  bool started_ = false;
  // Contexts live in the list itself: handing a job over allocates nothing beyond the list's
  // own blocks. The count is mirrored in an atomic so that backlog() takes no lock.
  std::deque<PoolJobContext> pending_;
  std::atomic<std::uint64_t> pendingCount_{0};
  // What the queue last told about jobs coming in without its mutex (see trySubmitDirect).
  bool directOpen_ = false;
  std::uint64_t directReserved_ = 0;
  std::uint64_t running_ = 0;
  std::uint64_t configured_ = 1;
  std::uint64_t target_ = 0;  // 0 while not activated
  std::uint64_t live_ = 0;
  bool start_failed_ = false;
  std::condition_variable workAvailable_;  // workers wait here: work, renames, resizing, shutdown
  // Workers asleep on workAvailable_, and wakes sent for new jobs that no worker has taken up yet:
  // a new job wakes a worker only while more sleep than are already being woken (a worker that is
  // awake takes every pending job before it sleeps again).
  std::uint64_t sleeping_ = 0;
  std::uint64_t wakesUnderway_ = 0;
  std::condition_variable stateChanged_;   // activate, stop, drain, deactivate wait here
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> next_index_{0};
};

}  // namespace norv::concurrent::impl
