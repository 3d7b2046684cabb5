/*
 * Runs each job on a thread made for it and joined afterwards. submit() queues a context, the pump
 * turns it into a running thread while launching is allowed and fewer than concurrency_ run, and
 * that thread reports its id in finished_ once the job is done. The pump, drain() or stop(),
 * whichever next gets the mutex, joins it and frees its place. These waiters share one condition
 * variable, so changes are announced with notify_all.
 */
#include "foundation/concurrent/executor_async.h"

#include "foundation/concurrent/job_queue_impl.h"
#include "foundation/concurrent/logger.h"
#include "foundation/threading/thread_name.h"

namespace norv::concurrent::impl {

void AsyncJobContext::run() {
  if (!job_) {
    logMessage(moduleSink(), kLogError, "AsyncJobContext: execute job failed due to missing job. \n");
    return;
  }
  queue_.runJob(std::move(job_), cancelled_);
}

ExecutorAsync::~ExecutorAsync() { stop(); }

void ExecutorAsync::start() {
  std::lock_guard lock(mutex_);
  pumpRunning_ = true;
  launching_ = true;
  if (!pump_.joinable()) pump_ = std::thread([this] { pumpMain(); });
  changed_.notify_all();
}

// Joining with the mutex held does not deadlock: a task reports its id under that mutex, so an id
// seen here means the task has already let go of it.
void ExecutorAsync::collectFinished(std::unique_lock<std::mutex>&) {
  for (const std::uint64_t id : finished_) {
    auto task = tasks_.find(id);
    if (task == tasks_.end()) continue;
    task->second.join();  // the task has only its return left to do
    tasks_.erase(task);
    --running_;
  }
  finished_.clear();
}

void ExecutorAsync::launchPending(std::unique_lock<std::mutex>&) {
  while (running_ < concurrency_ && !pending_.empty()) {
    std::shared_ptr<AsyncJobContext> context(pending_.front().release());
    pending_.pop_front();
    const std::uint64_t id = context->jobId();
    const std::string thread_name =
        name_ ? *name_ + "-" + std::to_string(id) + "-" + context->jobName() : std::string();
    tasks_.emplace(id, std::thread([this, context, thread_name] {
                     if (!thread_name.empty()) utils::threading::SetThreadName(thread_name);
                     context->run();
                     // Waits for the launcher's mutex, so even an instant job cannot report itself
                     // before tasks_ holds its thread and running_ counts it.
                     std::lock_guard lock(mutex_);
                     finished_.push_back(context->jobId());
                     changed_.notify_all();
                   }));
    ++running_;
  }
}

void ExecutorAsync::pumpMain() {
  std::unique_lock lock(mutex_);
  // Generations start at 1, so 0 makes the first pass apply a name set before the pump existed.
  std::uint64_t applied_generation = 0;
  while (pumpRunning_) {
    collectFinished(lock);
    if (launching_) launchPending(lock);
    if (applied_generation != name_generation_) {
      applied_generation = name_generation_;
      if (name_) utils::threading::SetThreadName(*name_ + "-pump");
    }
    changed_.wait(lock);
  }
}

void ExecutorAsync::drain(bool cancel) {
  std::unique_lock lock(mutex_);
  if (cancel) {
    for (auto& context : pending_) context->cancel();
  }
  const bool was_launching = launching_;
  // Keeps the pump from launching; the calling thread launches instead, so a drain also works
  // after stop() has ended the pump.
  launching_ = false;
  while (true) {
    collectFinished(lock);
    launchPending(lock);
    if (pending_.empty() && running_ == 0) break;
    changed_.wait(lock);
  }
  launching_ = was_launching;
  changed_.notify_all();
}

void ExecutorAsync::stop() {
  std::thread pump;
  {
    std::unique_lock lock(mutex_);
    pumpRunning_ = false;
    launching_ = false;
    changed_.notify_all();
    while (true) {
      collectFinished(lock);
      if (running_ == 0) break;
      changed_.wait(lock);
    }
    // Started again while this waited (a running job may start its queue): the pump goes on.
    if (pumpRunning_) return;
    // Taken out under the mutex but joined after its release, since the pump needs the mutex to
    // see pumpRunning_ false and return.
    pump = std::move(pump_);
  }
  if (pump.joinable()) pump.join();
}

void ExecutorAsync::pause() {
  std::lock_guard lock(mutex_);
  launching_ = false;
}

void ExecutorAsync::submit(std::unique_ptr<Job> job) {
  auto context = std::make_unique<AsyncJobContext>(queue_, std::move(job));
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(context));
  if (launching_) changed_.notify_all();
}

std::uint64_t ExecutorAsync::backlog() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::uint64_t ExecutorAsync::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void ExecutorAsync::setConcurrency(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  concurrency_ = count;
  changed_.notify_all();
}

void ExecutorAsync::setName(const std::string& name) {
  ExecutorBase::setName(name);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace norv::concurrent::impl
