#include "router/router_threads.h"

namespace norv::router {

namespace {
thread_local bool inside_router_thread = false;
}  // namespace

router_thread_scope::router_thread_scope() : was_inside_(inside_router_thread) {
  inside_router_thread = true;
}
router_thread_scope::~router_thread_scope() { inside_router_thread = was_inside_; }

bool on_router_thread() { return inside_router_thread; }

}  // namespace norv::router
