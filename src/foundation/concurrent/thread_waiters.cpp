#include "foundation/concurrent/thread_waiters.h"

namespace norv::concurrent {
namespace {

// The calling thread's innermost scope; each scope links to the one it was made inside.
thread_local const ThreadWaitedFor* innermost_scope = nullptr;

// The owner a kAnyOwner scope names: an address no real owner has.
const char any_owner = 0;

}  // namespace

ThreadWaitedFor::ThreadWaitedFor(const void* owner) noexcept : owner_(owner), outer_(innermost_scope) {
  innermost_scope = this;
}

ThreadWaitedFor::ThreadWaitedFor(AnyOwner) noexcept : ThreadWaitedFor(&any_owner) {}

ThreadWaitedFor::~ThreadWaitedFor() { innermost_scope = outer_; }

bool endWouldWaitForCallingThread(const void* owner) noexcept {
  for (const ThreadWaitedFor* scope = innermost_scope; scope != nullptr; scope = scope->outer_)
    if (scope->owner_ == owner || scope->owner_ == &any_owner) return true;
  return false;
}

}  // namespace norv::concurrent
