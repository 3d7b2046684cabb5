#include "foundation/concurrent/job_queue_impl.h"

#include <stdexcept>
#include <utility>

#include "foundation/concurrent/concurrent_exception.h"
#include "foundation/concurrent/executor_async.h"
#include "foundation/concurrent/executor_pool.h"
#include "foundation/concurrent/thread_waiters.h"

namespace norv::concurrent::impl {
namespace {

std::unique_ptr<ExecutorBase> MakeExecutor(JobQueueImpl& queue, int backend) {
  switch (backend) {
    case kExecutorDefault:
    case kExecutorThreadPool:
      return std::make_unique<ExecutorPool>(queue);
    case kExecutorTaskRuntime:
      return std::make_unique<ExecutorAsync>(queue);
    default:
      throw std::invalid_argument("JobQueue constructor: Invalid `executorBackend` argument!");
  }
}

}  // namespace

JobQueueImpl::JobQueueImpl(int startupState, int executorBackend)
    : executor_(MakeExecutor(*this, executorBackend)),
      executorKind_(executorBackend == kExecutorTaskRuntime ? kExecutorTaskRuntime : kExecutorThreadPool) {
  switch (startupState) {
    case kStartupNone:
      break;
    case kStartupActivate:
      activate();
      break;
    case kStartupActivateAndStart:
      activate();
      start();
      break;
    default:
      throw std::invalid_argument("JobQueue constructor: Invalid `startupState` argument!");
  }
}

JobQueueImpl::~JobQueueImpl() {
  deactivate();
  executor_.reset();
}

void JobQueueImpl::activate() {
  std::lock_guard lock(mutex_);
  if (activated_)
    throw ConcurrentException("Not allowed to `activate()` a JobQueue that is already activated.");
  executor_->setConcurrency(limitThreads_);
  executor_->activate();
  activated_ = true;
  updateDirectAdmissionLocked();
}

void JobQueueImpl::start() {
  std::lock_guard lock(mutex_);
  if (!activated_) throw ConcurrentException("Not allowed to 'start()' a JobQueue that is not activated.");
  if (started_) throw ConcurrentException("Not allowed to 'start()' a JobQueue that is already started.");
  started_ = true;
  executor_->start();
}

// The wait for the running jobs happens without the queue mutex: a running job may enqueue (or
// start the queue) meanwhile. What it enqueues is held back and queued once the executor has
// stopped, so it waits for the next start as anything enqueued after stop does. A start that
// comes during the wait wins: the executor is started again afterwards.
void JobQueueImpl::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!activated_) throw ConcurrentException("Not allowed to 'stop()' a JobQueue that is not activated.");
    if (!started_) throw ConcurrentException("Not allowed to 'stop()' a JobQueue that is not started.");
    started_ = false;
    ++stopping_;
    updateDirectAdmissionLocked();
  }
  executor_->stop();
  std::deque<std::unique_ptr<Job>> orphans;
  {
    std::lock_guard lock(mutex_);
    --stopping_;
    if (started_ && activated_) executor_->start();
    releaseHeldBackLocked(orphans);
    updateDirectAdmissionLocked();
  }
  for (auto& job : orphans) runJob(std::move(job), true);
}

void JobQueueImpl::close() {
  std::lock_guard lock(mutex_);
  activated_ = false;
  started_ = false;
  updateDirectAdmissionLocked();
  executor_->pause();
}

void JobQueueImpl::deactivate() {
  {
    std::lock_guard lock(mutex_);
    activated_ = false;
    started_ = false;
    updateDirectAdmissionLocked();
  }
  executor_->stop();
  executor_->drain(true);
  executor_->deactivate();
  deliverCrashInfos();
}

void JobQueueImpl::deliverCrashInfos() {
  std::deque<std::unique_ptr<CrashInfo>> infos;
  CrashHandler handler;
  {
    std::lock_guard lock(crashMutex_);
    infos.swap(crashInfos_);
    handler = crashHandler_;
  }
  // The handler runs without the queue's locks, so it may call back into the queue.
  for (const auto& info : infos) {
    try {
      std::rethrow_exception(info->exception);
    } catch (const std::exception& error) {
      if (handler) handler(*info, error);
    } catch (...) {
      // Not a std::exception: nothing a handler could be given; dropped.
    }
  }
}

bool JobQueueImpl::submitLocked(std::unique_ptr<Job> job) {
  if (flushing_ || stopping_ != 0) {
    heldBack_.push_back(std::move(job));
    return false;
  }
  return executor_->submitWithoutWake(std::move(job));
}

void JobQueueImpl::updateDirectAdmissionLocked() {
  executor_->setDirectAdmission(activated_ && !flushing_ && stopping_ == 0 && heldBack_.empty(),
                                reservedDelayed_);
}

void JobQueueImpl::releaseHeldBackLocked(std::deque<std::unique_ptr<Job>>& orphans) {
  if (flushing_ || stopping_ != 0) return;  // the last of them releases
  if (activated_) {
    for (auto& job : heldBack_) executor_->submit(std::move(job));
    heldBack_.clear();
  } else {
    orphans.swap(heldBack_);  // torn down meanwhile: its workers are gone
  }
}

// A refused job is a by-value parameter: it is destroyed after the lock is released, so its
// destructor may use the queue.
// Most jobs go straight to the executor under its mutex alone, so that producers contend for one
// lock rather than for two held one inside the other. Whatever the executor does not take that
// way (not activated, a flush or stop holding jobs back, the limit reached, an executor without
// the direct way) is decided again under the queue mutex.
// The worker is woken once the mutexes are free: producers do not queue up behind a wake-up.
void JobQueueImpl::enqueue(std::unique_ptr<Job> job) {
  bool wake = false;
  if (executor_->trySubmitDirect(job, limitEnqueued_, wake) == ExecutorBase::Direct::kTaken) {
    if (wake) executor_->wakeForSubmitted();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!activated_)
      throw ConcurrentException("Not allowed to `enqueue()` on a JobQueue that is not activated.");
    // With the queue mutex held the direct way cannot open or close meanwhile: while it is open,
    // the executor checks the limit in the same step as it takes the job, against enqueues that
    // come without the queue mutex; while it is closed, none come that way.
    switch (executor_->trySubmitDirect(job, limitEnqueued_, wake)) {
      case ExecutorBase::Direct::kTaken:
        break;
      case ExecutorBase::Direct::kFull:
        throw ConcurrentException("Failed to enqueue job, as enqueuedJobs list exceeded its limit.");
      case ExecutorBase::Direct::kClosed:
        if (executor_->backlog() + heldBack_.size() + reservedDelayed_ >= limitEnqueued_)
          throw ConcurrentException("Failed to enqueue job, as enqueuedJobs list exceeded its limit.");
        wake = submitLocked(std::move(job));
        break;
    }
  }
  if (wake) executor_->wakeForSubmitted();
}

// The job is handed over before the executor learns of the slot's release, so that an enqueue
// without the queue mutex cannot take the slot while the job is still on its way.
void JobQueueImpl::enqueueReserved(std::unique_ptr<Job> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (reservedDelayed_ == 0)
      throw ConcurrentException("Attempting to release a delayed job when the count is already zero.");
    struct SlotRelease {
      JobQueueImpl& queue;
      ~SlotRelease() {
        --queue.reservedDelayed_;
        queue.updateDirectAdmissionLocked();
      }
    } release{*this};
    if (!activated_)
      throw ConcurrentException("Not allowed to `enqueue()` on a JobQueue that is not activated.");
    wake = submitLocked(std::move(job));
  }
  if (wake) executor_->wakeForSubmitted();
}

// The executor learns of the reservation before the check, so that the check counts every job
// that came in without the queue mutex before it and every later one counts the reservation.
void JobQueueImpl::reserveDelayedSlot() {
  std::lock_guard lock(mutex_);
  ++reservedDelayed_;
  updateDirectAdmissionLocked();
  if (executor_->backlog() + heldBack_.size() + reservedDelayed_ > limitEnqueued_) {
    --reservedDelayed_;
    updateDirectAdmissionLocked();
    throw ConcurrentException(
        "Number of enqueuedJobs exceeded its limit - Failed to reserve a slot for delay job.");
  }
}

void JobQueueImpl::releaseDelayedSlot() {
  std::lock_guard lock(mutex_);
  if (reservedDelayed_ == 0)
    throw ConcurrentException("Attempting to release a delayed job when the count is already zero.");
  --reservedDelayed_;
  updateDirectAdmissionLocked();
}

void JobQueueImpl::flush() {
  {
    std::lock_guard lock(mutex_);
    if (!activated_) throw ConcurrentException("Not allowed to 'flush()' a JobQueue that is not activated.");
    if (flushing_) throw ConcurrentException("Not allowed to 'flush()' a JobQueue that is being flushed.");
    flushing_ = true;
    updateDirectAdmissionLocked();
  }
  executor_->drain(false);
  std::deque<std::unique_ptr<Job>> orphans;
  {
    std::lock_guard lock(mutex_);
    flushing_ = false;
    releaseHeldBackLocked(orphans);
    updateDirectAdmissionLocked();
  }
  for (auto& job : orphans) runJob(std::move(job), true);
}

void JobQueueImpl::setLimit(int type, std::uint64_t value) {
  constexpr std::uint64_t kMax32 = 4294967295u;
  switch (type) {
    case kLimitEnqueuedJobs:
      if (value >= 1 && value <= kMax32) {
        limitEnqueued_ = value;
        return;
      }
      break;
    case kLimitCrashInfos:
      if (value <= kMax32) {
        limitCrashInfos_ = value;
        return;
      }
      break;
    case kLimitThreads:
      if (value >= 1 && value <= 100) {
        limitThreads_ = value;
        executor_->setConcurrency(value);
        return;
      }
      break;
    default:
      break;
  }
  throw ConcurrentException("Invoked 'setLimit()' with unknown limit type or limit out of range!");
}

void JobQueueImpl::setName(const std::string& name) { executor_->setName(name); }

void JobQueueImpl::setCrashHandler(CrashHandler handler) {
  std::lock_guard lock(crashMutex_);
  crashHandler_ = std::move(handler);
}

bool JobQueueImpl::endWouldWaitForCallingThread() const {
  return concurrent::endWouldWaitForCallingThread(this);
}

void JobQueueImpl::runJob(std::unique_ptr<Job> job, bool cancelled) {
  // Covers the job's destruction too: what the job owns (the last reference to its dispatch
  // queue, say) goes on this thread. Jobs of one queue may run jobs of another inline: scopes nest.
  const ThreadWaitedFor running(this);
  try {
    job->execute(cancelled);
  } catch (...) {
    // Without a crash handler, or beyond limit 2, the exception is dropped; the worker goes on.
    std::lock_guard lock(crashMutex_);
    if (crashHandler_ && crashInfos_.size() < limitCrashInfos_) {
      try {
        crashInfos_.push_back(std::make_unique<CrashInfo>(std::move(job), std::current_exception()));
      } catch (const std::bad_alloc&) {
        // No memory to keep it: dropped as well.
      }
    }
  }
  job.reset();  // destroyed here, without any lock held (unless kept with its crash info)
}

}  // namespace norv::concurrent::impl
