#include "router/router_threads.h"

namespace norv::router {

namespace {
// What router_thread_scope names as the owner whose end waits for the thread: the router
// implementation's end joins the router's threads, whichever router it is.
const char router_threads = 0;
}  // namespace

router_thread_scope::router_thread_scope() : waited_(&router_threads) {}

bool on_router_thread() { return norv::concurrent::endWouldWaitForCallingThread(&router_threads); }

}  // namespace norv::router
