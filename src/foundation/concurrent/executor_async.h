#pragma once
// The task executor: each job runs as a task on a thread of its own, at most `concurrency` at a
// time, launched by a dispatcher ("pump") thread named "<name>-pump"; a task's thread is named
// "<name>-<job id>-<job name>". No queue of the system selects it; it exists for queues that
// want one thread per job rather than a fixed pool. All state is guarded by the executor mutex.

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "foundation/concurrent/executor_base.h"

namespace norv::concurrent::impl {

class AsyncJobContext {
 public:
  AsyncJobContext(JobQueueImpl& queue, std::unique_ptr<Job> job)
      : queue_(queue), jobId_(job->id()), jobName_(job->name()), job_(std::move(job)) {}
  virtual ~AsyncJobContext() = default;

  void cancel() { cancelled_ = true; }
  void run();
  std::uint64_t jobId() const { return jobId_; }
  const std::string& jobName() const { return jobName_; }

 private:
  JobQueueImpl& queue_;
  const std::uint64_t jobId_;
  const std::string jobName_;
  std::unique_ptr<Job> job_;
  bool cancelled_ = false;
};

class ExecutorAsync : public virtual ExecutorBase {
 public:
  explicit ExecutorAsync(JobQueueImpl& queue) : ExecutorBase(queue) {}
  ~ExecutorAsync() override;

  void activate() override {}
  void start() override;
  void drain(bool cancel) override;
  void stop() override;
  void pause() override;
  void deactivate() override {}
  void submit(std::unique_ptr<Job> job) override;
  std::uint64_t backlog() override;
  std::uint64_t running() override;
  void setConcurrency(std::uint64_t count) override;
  void setName(const std::string& name) override;

 private:
  void pumpMain();
  // Joins the tasks that have finished and uncounts them.
  void collectFinished(std::unique_lock<std::mutex>& lock);
  // Launches pending jobs while fewer than the concurrency run.
  void launchPending(std::unique_lock<std::mutex>& lock);

  std::deque<std::unique_ptr<AsyncJobContext>> pending_;
  std::uint64_t running_ = 0;
  std::uint64_t concurrency_ = 1;
  std::map<std::uint64_t, std::thread> tasks_;
  std::vector<std::uint64_t> finished_;
  bool pumpRunning_ = false;
  bool launching_ = false;
  std::condition_variable changed_;
  std::thread pump_;
};

}  // namespace norv::concurrent::impl
