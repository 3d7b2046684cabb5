#pragma once
// Dispatch queues: named job queues on a thread pool to which callers hand plain functions, to
// run as soon as a worker is free (async) or after a delay (asyncAfter).
//
// Delayed functions wait in a heap ordered by due time and count against the queue's limit from
// the moment they are scheduled; a one-shot timer, armed exactly while one waits, moves all that
// are due into the queue at each firing. Functions start in the order they were queued (delayed
// ones in the order they came due). Every function gets the cancelled flag: true when it runs
// only because its queue is torn down. Destroying the last reference to a queue calls every
// delayed function at once with cancelled = true, then runs every queued one likewise.
//
// Threads: all operations may be called from any thread, also from inside queued functions.
// Lock order: the heap mutex, then the job queue's mutexes. Failures are written to the standard
// error stream and reported by the result; nothing is thrown for queue failures.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/concurrent/job.h"
#include "foundation/concurrent/job_queue_impl.h"
#include "foundation/concurrent/timer.h"

namespace norv::concurrent {

class DpQueueImpl : public impl::JobQueueImpl, public std::enable_shared_from_this<DpQueueImpl> {
 public:
  // Use create(): the timer's callback needs a weak reference to the finished object.
  static std::shared_ptr<DpQueueImpl> create(const std::string& name, std::uint32_t threads,
                                             std::uint64_t limit);
  ~DpQueueImpl() override;

  bool async(JobFunction function);
  std::string asyncAfter(std::int64_t delay_ms, JobFunction function, const std::string& name);
  // Waits until every delayed function has come due and been queued, then runs everything
  // queued and waits for it. No lock is held while functions run, so they may still schedule
  // more work: it lands in the queue (or the heap) and is run, at the latest as cancelled when
  // the queue goes.
  void flushAll();
  // Ends the queue now: later scheduling is refused, every delayed function is called with
  // cancelled = true (earliest first), then every queued one runs likewise. A timer firing that
  // holds the object meanwhile does nothing. Idempotent; not from a function of this queue.
  void shutdown();
  // The part of shutdown that waits for nothing: later scheduling is refused and the workers
  // take no further function, so whatever is still queued or delayed runs as cancelled when
  // shutdown follows (on another thread).
  void close();

  // Protected by construction through create(); public for std::make_shared.
  DpQueueImpl(const std::string& name, std::uint32_t threads, std::uint64_t limit);

 private:
  // The timer's callback: moves every due function into the queue and re-arms for the next.
  void runDueJobs();
  void armTimerForEarliest();

  Timer timer_;
  std::vector<std::unique_ptr<DelayedJob>> heap_;  // min-heap on due time; guarded by heapMutex_
  bool closing_ = false;                           // guarded by heapMutex_
  std::mutex heapMutex_;
  std::condition_variable dueJobsMoved_;
};

class DpQueue : public std::enable_shared_from_this<DpQueue> {
 public:
  // `threads`: 0 counts as 1, more than 8 as 8. `limit`: jobs waiting, delayed ones included
  // (0 is refused with ConcurrentException).
  DpQueue(const std::string& name, std::uint32_t threads, std::uint64_t limit);
  // Shuts the queue down (see DpQueueImpl::shutdown) on the calling thread, so that nothing it
  // held runs after the last reference is gone; on a thread of its own when the shutdown would
  // wait for the caller: one of the queue's workers (a queued function dropped the last
  // reference) or a thread a worker may wait for (a timer's).
  ~DpQueue();
  DpQueue(const DpQueue&) = delete;
  DpQueue& operator=(const DpQueue&) = delete;

  // True when queued.
  bool async(JobFunction function);
  // The job's name ("?<id>?" when `name` is empty), or the empty text when scheduling failed.
  std::string asyncAfter(std::int64_t delay_ms, JobFunction function, const std::string& name = {});
  // See DpQueueImpl::flushAll; used when the background queue shuts down with wait.
  void flushAll();

 private:
  std::shared_ptr<DpQueueImpl> impl_;
};

}  // namespace norv::concurrent
