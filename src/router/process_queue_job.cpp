/*
 * Runs one queued request for an endpoint, and logs exceptions here so that none reaches the job
 * queue.
 */
#include "router/process_queue_job.h"

#include <exception>

#include "logging/log.h"
#include "router/message_queue_impl.h"
#include "router/router_impl.h"
#include "router/router_threads.h"

namespace norv::router {

process_queue_job::process_queue_job(std::weak_ptr<router_impl> router,
                                     std::shared_ptr<message_queue_impl> queue)
    : norv::concurrent::Job(std::string()), router_(std::move(router)), queue_(std::move(queue)) {}

void process_queue_job::execute(bool /*cancelled*/) {
  router_thread_scope scope;
  try {
    // The strong pointer stays in scope during the call below, so the router cannot be destroyed
    // in the middle of a turn.
    auto router = router_.lock();
    if (!router) return;
    queue_->process_next_request();
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Router process queue exception: %s\n", e.what());
  } catch (...) {
    NORV_LOG_ERROR("Router process queue unknown exception\n");
  }
}

}  // namespace norv::router
