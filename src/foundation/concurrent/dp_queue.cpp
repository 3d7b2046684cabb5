#include "foundation/concurrent/dp_queue.h"

#include <algorithm>
#include <chrono>

#include "foundation/concurrent/concurrent_exception.h"
#include "foundation/concurrent/end_elsewhere.h"
#include "foundation/concurrent/logger.h"
#include "foundation/threading/zero_wait_counter.h"

namespace norv::concurrent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxDispatchThreads = 8;

// Orders the heap with the earliest due time on top.
bool DueLater(const std::unique_ptr<DelayedJob>& a, const std::unique_ptr<DelayedJob>& b) {
  return a->due() > b->due();
}

void RunCancelled(JobFunction& function) {
  try {
    function(true);
  } catch (...) {
    // As for queued jobs without a crash handler: an exception of a function is dropped.
  }
}

}  // namespace

std::shared_ptr<DpQueueImpl> DpQueueImpl::create(const std::string& name, std::uint32_t threads,
                                                 std::uint64_t limit) {
  auto queue = std::make_shared<DpQueueImpl>(name, threads, limit);
  std::weak_ptr<DpQueueImpl> weak = queue;
  queue->timer_.setCallback([weak] {
    if (const auto alive = weak.lock()) alive->runDueJobs();
  });
  return queue;
}

DpQueueImpl::DpQueueImpl(const std::string& name, std::uint32_t threads, std::uint64_t limit)
    : impl::JobQueueImpl(kStartupNone, kExecutorThreadPool) {
  setName(name);
  setLimit(kLimitThreads, std::clamp<std::uint32_t>(threads, 1, kMaxDispatchThreads));
  setLimit(kLimitEnqueuedJobs, limit);
  activate();
  start();
}

DpQueueImpl::~DpQueueImpl() { shutdown(); }

void DpQueueImpl::close() {
  {
    std::lock_guard lock(heapMutex_);
    closing_ = true;
  }
  JobQueueImpl::close();
}

void DpQueueImpl::shutdown() {
  std::vector<std::unique_ptr<DelayedJob>> waiting;
  {
    std::lock_guard lock(heapMutex_);
    closing_ = true;
    timer_.stop();
    waiting.swap(heap_);
  }
  dueJobsMoved_.notify_all();
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a->due() < b->due(); });
  for (auto& job : waiting) {
    releaseDelayedSlot();
    JobFunction function = job->takeFunction();
    RunCancelled(function);
  }
  deactivate();
}

bool DpQueueImpl::async(JobFunction function) {
  try {
    enqueue(std::make_unique<impl::LambdaJob>(std::move(function)));
    return true;
  } catch (const std::exception& error) {
    impl::logMessage(impl::moduleSink(), impl::kLogError, "DpQueueImpl: async function enqueue failed (%s)",
                     error.what());
    return false;
  }
}

std::string DpQueueImpl::asyncAfter(std::int64_t delay_ms, JobFunction function, const std::string& name) {
  try {
    std::lock_guard lock(heapMutex_);
    if (closing_)
      throw ConcurrentException("Not allowed to `enqueue()` on a JobQueue that is not activated.");
    reserveDelayedSlot();
    const auto due = utils::threading::detail::DeadlineAfter(delay_ms);
    std::string job_name;
    bool rearm = false;
    try {
      auto job = std::make_unique<DelayedJob>(name, due, std::move(function));
      job_name = job->name();
      rearm = heap_.empty() || due < heap_.front()->due();
      heap_.push_back(std::move(job));
    } catch (...) {
      releaseDelayedSlot();
      throw;
    }
    std::push_heap(heap_.begin(), heap_.end(), DueLater);
    if (rearm) {
      timer_.stop();
      timer_.start(delay_ms);
    }
    return job_name;
  } catch (const std::exception& error) {
    impl::logMessage(impl::moduleSink(), impl::kLogError,
                     "DpQueueImpl: asyncAfter function enqueue failed (%s)", error.what());
    return {};
  }
}

void DpQueueImpl::runDueJobs() {
  std::lock_guard lock(heapMutex_);
  if (closing_) return;  // torn down while this firing waited for the lock
  const auto now = Clock::now();
  while (!heap_.empty() && heap_.front()->due() <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), DueLater);
    std::unique_ptr<DelayedJob> due = std::move(heap_.back());
    heap_.pop_back();
    JobFunction function = due->takeFunction();
    try {
      enqueueReserved(std::make_unique<impl::LambdaJob>(std::move(function), due->name()));
    } catch (const std::exception& error) {
      // The queue is going away (or memory ran out): the function is not lost, it runs cancelled.
      impl::logMessage(impl::moduleSink(), impl::kLogError,
                       "DpQueueImpl: delayed function enqueue failed (%s)", error.what());
      if (function) RunCancelled(function);
    }
  }
  timer_.stop();
  armTimerForEarliest();
  dueJobsMoved_.notify_all();
}

void DpQueueImpl::armTimerForEarliest() {
  if (heap_.empty()) return;
  // Rounded up: a timer that fires before the job is due would only re-arm itself.
  const auto remaining = heap_.front()->due() - Clock::now();
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(remaining);
  timer_.start(std::max<std::int64_t>(delay.count(), 0));
}

void DpQueueImpl::flushAll() {
  {
    std::unique_lock lock(heapMutex_);
    dueJobsMoved_.wait(lock, [this] { return heap_.empty(); });
  }
  flush();
}

DpQueue::DpQueue(const std::string& name, std::uint32_t threads, std::uint64_t limit)
    : impl_(DpQueueImpl::create(name, threads, limit)) {}

// The end of a queue waits for its workers. When the last reference goes on one of them (a
// function that held the queue), or on a thread one of them may wait for (a timer's), that wait
// would be for itself: the queue is closed here, at once, and the rest of its end moves to a
// thread of its own while this thread carries on.
DpQueue::~DpQueue() {
  if (!impl_->endWouldWaitForCallingThread()) {
    impl_->shutdown();
    return;
  }
  impl_->close();
  endElsewhere([queue = std::move(impl_)] { queue->shutdown(); });
}

bool DpQueue::async(JobFunction function) { return impl_->async(std::move(function)); }

std::string DpQueue::asyncAfter(std::int64_t delay_ms, JobFunction function, const std::string& name) {
  return impl_->asyncAfter(delay_ms, std::move(function), name);
}

void DpQueue::flushAll() { impl_->flushAll(); }

}  // namespace norv::concurrent
