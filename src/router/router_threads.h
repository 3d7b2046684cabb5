#pragma once
// Marks the threads on which the router runs code for itself (its worker pool "router" and the
// "router callback" queue). Such a thread can end up holding the last reference to the router
// implementation, whose destruction joins those very threads; the facade then hands the
// destruction to a thread of its own (see router.cpp).

#include "foundation/concurrent/thread_waiters.h"

namespace norv::router {

// While an object of this lives, the current thread counts as a router thread.
class router_thread_scope {
 public:
  router_thread_scope();
  router_thread_scope(const router_thread_scope&) = delete;
  router_thread_scope& operator=(const router_thread_scope&) = delete;

 private:
  const norv::concurrent::ThreadWaitedFor waited_;
};

// Whether the router implementation's end would wait for the calling thread: a router thread,
// or one that any end may wait for (a timer's, see thread_waiters.h).
bool on_router_thread();

}  // namespace norv::router
