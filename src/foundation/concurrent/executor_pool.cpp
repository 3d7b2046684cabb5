#include "foundation/concurrent/executor_pool.h"

#include <optional>
#include <system_error>

#include "foundation/concurrent/job_queue_impl.h"
#include "foundation/concurrent/logger.h"
#include "foundation/threading/thread_name.h"

namespace norv::concurrent::impl {

void PoolJobContext::run() {
  if (!job_) {
    logMessage(moduleSink(), kLogError, "PoolJobContext: execute job failed due to missing job. \n");
    return;
  }
  queue_.runJob(std::move(job_), cancelled_);
}

ExecutorPool::~ExecutorPool() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      logMessage(moduleSink(), kLogError, "PoolJobContext: workerThread is not joinable. \n");
      if (thread.joinable()) thread.detach();
    }
  }
}

bool ExecutorPool::startWorker(std::unique_lock<std::mutex>&) {
  ++live_;
  try {
    threads_.emplace_back([this] { workerMain(); });
    stateChanged_.notify_all();  // activate() waits for the live count
    return true;
  } catch (const std::system_error& error) {
    --live_;
    start_failed_ = true;
    stateChanged_.notify_all();
    logMessage(moduleSink(), kLogError, "ExecutorPool: failed to start a worker thread (%s)", error.what());
    return false;
  }
}

void ExecutorPool::activate() {
  std::unique_lock lock(mutex_);
  if (target_ != 0) return;
  target_ = configured_;
  start_failed_ = false;
  if (!startWorker(lock)) {
    target_ = 0;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "ExecutorPool: cannot start a worker thread");
  }
  stateChanged_.wait(lock, [this] { return live_ >= target_ || start_failed_; });
}

void ExecutorPool::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
  workAvailable_.notify_all();
}

void ExecutorPool::stop() {
  std::unique_lock lock(mutex_);
  started_ = false;
  workAvailable_.notify_all();
  stateChanged_.wait(lock, [this] { return running_ == 0; });
}

void ExecutorPool::pause() {
  std::lock_guard lock(mutex_);
  started_ = false;
}

void ExecutorPool::drain(bool cancel) {
  std::unique_lock lock(mutex_);
  if (cancel) {
    for (auto& context : pending_) context.cancel();
  }
  const bool was_started = started_;
  started_ = true;
  workAvailable_.notify_all();
  stateChanged_.wait(lock, [this] { return pending_.empty() && running_ == 0; });
  started_ = was_started;
  workAvailable_.notify_all();
}

void ExecutorPool::deactivate() {
  std::unique_lock lock(mutex_);
  target_ = 0;
  started_ = false;
  workAvailable_.notify_all();
  stateChanged_.wait(lock, [this] { return live_ == 0; });
}

void ExecutorPool::submit(std::unique_ptr<Job> job) {
  // Woken after the mutex is free, so that the worker does not wake only to wait for it.
  if (submitWithoutWake(std::move(job))) wakeForSubmitted();
}

bool ExecutorPool::submitWithoutWake(std::unique_ptr<Job> job) {
  std::lock_guard lock(mutex_);
  return appendLocked(std::move(job));
}

ExecutorBase::Direct ExecutorPool::trySubmitDirect(std::unique_ptr<Job>& job, std::uint64_t limit,
                                                   bool& wake) {
  std::lock_guard lock(mutex_);
  wake = false;
  if (!directOpen_) return Direct::kClosed;
  if (pending_.size() + directReserved_ >= limit) return Direct::kFull;
  wake = appendLocked(std::move(job));
  return Direct::kTaken;
}

void ExecutorPool::setDirectAdmission(bool open, std::uint64_t reserved) {
  std::lock_guard lock(mutex_);
  directOpen_ = open;
  directReserved_ = reserved;
}

bool ExecutorPool::appendLocked(std::unique_ptr<Job> job) {
  pending_.emplace_back(queue_, std::move(job));
  pendingCount_.store(pending_.size(), std::memory_order_relaxed);
  // One job needs one worker. Awake ones (and those already being woken) look for work before
  // they sleep, so a sleeper is woken only when none of them will take this job.
  if (sleeping_ <= wakesUnderway_) return false;
  ++wakesUnderway_;
  return true;
}

void ExecutorPool::wakeForSubmitted() { workAvailable_.notify_one(); }

// The count of the pending list, read without the lock: the queue relies on it only while direct
// hand-overs are closed (under its own mutex, so no other enqueue can add meanwhile, and workers
// only take jobs away) or after it has told the executor of a new reservation.
std::uint64_t ExecutorPool::backlog() { return pendingCount_.load(std::memory_order_relaxed); }

std::uint64_t ExecutorPool::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void ExecutorPool::setConcurrency(std::uint64_t count) {
  if (count == 0) return;
  std::unique_lock lock(mutex_);
  configured_ = count;
  if (target_ == 0) return;  // not activated: used by the next activate
  target_ = count;
  start_failed_ = false;
  workAvailable_.notify_all();
  if (live_ < target_) startWorker(lock);
}

void ExecutorPool::setName(const std::string& name) {
  ExecutorBase::setName(name);
  std::lock_guard lock(mutex_);
  workAvailable_.notify_all();
}

void ExecutorPool::applyName(std::uint64_t index, std::uint64_t& applied_generation) {
  if (applied_generation == name_generation_) return;
  applied_generation = name_generation_;
  if (name_) utils::threading::SetThreadName(*name_ + "-" + std::to_string(index));
}

void ExecutorPool::workerMain() {
  std::unique_lock lock(mutex_);
  const std::uint64_t index = next_index_++;
  std::uint64_t applied_generation = 0;
  while (live_ <= target_) {
    if (live_ < target_) startWorker(lock);
    // A worker beyond a lowered target leaves instead of sleeping, and never takes another job:
    // otherwise every surplus worker could still run one job, over the limit.
    const auto idle = [&] {
      return target_ != 0 && live_ <= target_ && (live_ >= target_ || start_failed_) &&
             !(started_ && !pending_.empty()) && applied_generation == name_generation_;
    };
    while (idle()) {
      ++sleeping_;
      workAvailable_.wait(lock);
      --sleeping_;
      // Whatever woke it, this worker now looks for work: one wake fewer is still needed.
      if (wakesUnderway_ > 0) --wakesUnderway_;
    }
    applyName(index, applied_generation);  // before the next job, whatever woke the worker
    if (live_ <= target_ && started_ && !pending_.empty()) {
      std::optional<PoolJobContext> context(std::move(pending_.front()));
      pending_.pop_front();
      pendingCount_.store(pending_.size(), std::memory_order_relaxed);
      ++running_;
      lock.unlock();
      context->run();  // the job is destroyed inside, without any lock held
      context.reset();
      lock.lock();
      --running_;
      if (running_ == 0) stateChanged_.notify_all();  // stop() and drain() wait for this
    }
  }
  --live_;
  stateChanged_.notify_all();
}

}  // namespace norv::concurrent::impl
