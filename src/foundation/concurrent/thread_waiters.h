#pragma once
// Which ends would wait for the calling thread. An owner whose end waits for threads (a queue's
// end waits for its workers, a timer's stop joins its worker) must not end on a thread that end
// waits for, directly or through the threads it waits for: it would wait for itself. Such an
// owner asks endWouldWaitForCallingThread when its last reference goes, and when the answer is
// yes it hands its end to endElsewhere.
//
// A thread counts as waited for by an owner while it runs inside a ThreadWaitedFor scope naming
// that owner: a queue's worker while it runs or destroys one of the queue's jobs (so also while
// whatever that job held goes). It counts as waited for by every owner while it runs inside a
// scope made with kAnyOwner: a timer's worker, whose callback may hold the last reference to
// anything, and which is joined by whichever thread stops the timer (a queue's worker that runs
// a download, say), a thread not known when the worker starts.
//
// Threads: scopes belong to the thread that made them and end in the reverse order (they live on
// its stack); endWouldWaitForCallingThread looks at the calling thread's scopes only.

namespace norv::concurrent {

struct AnyOwner {};
inline constexpr AnyOwner kAnyOwner{};

class ThreadWaitedFor {
 public:
  // While this lives, the end of `owner` waits for the calling thread.
  explicit ThreadWaitedFor(const void* owner) noexcept;
  // While this lives, any end that waits for threads may wait for the calling thread.
  explicit ThreadWaitedFor(AnyOwner) noexcept;
  ~ThreadWaitedFor();
  ThreadWaitedFor(const ThreadWaitedFor&) = delete;
  ThreadWaitedFor& operator=(const ThreadWaitedFor&) = delete;

 private:
  friend bool endWouldWaitForCallingThread(const void* owner) noexcept;

  const void* const owner_;
  const ThreadWaitedFor* const outer_;
};

// Whether the end of `owner` would wait for the calling thread (see above).
bool endWouldWaitForCallingThread(const void* owner) noexcept;

}  // namespace norv::concurrent
