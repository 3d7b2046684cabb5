#include "router/endpoint_context.h"

#include <mutex>

#include "logging/log.h"
#include "router/message_queue_impl.h"

namespace norv::router {

endpoint_context::endpoint_context(std::uint32_t token, std::uint32_t verb, std::string path,
                                   std::shared_ptr<message_queue_impl> queue, request_handler handler)
    : token_(token),
      verb_(verb),
      path_(std::move(path)),
      queue_(std::move(queue)),
      handler_(std::move(handler)) {}

endpoint_context::state endpoint_context::current_state() const {
  std::shared_lock guard(lock_);
  return state_;
}

bool endpoint_context::push_request(const std::shared_ptr<request>& r,
                                    std::optional<std::shared_ptr<spdlog::logger>>* info_logger) {
  {
    std::shared_lock guard(lock_);
    if (state_ == state::registered) return queue_->push_request(r, info_logger);
  }
  NORV_LOG_WARN("Message was sent to a non-idle or non-processing endpoint!\n");
  // The route is gone: answer the sender rather than drop the request.
  r->complete_with_error(norv::protocol::Result::CANCELLED, "endpoint was unregistered.");
  return false;
}

void endpoint_context::unregister() {
  {
    std::unique_lock guard(lock_);
    state_ = state::unregistered;
  }
  // Cancelled after the lock: pushes that began before the change have queued their requests,
  // later ones are refused, and the cancelled requests (and what they own) are released without
  // this context's lock held, since what they release may push through this context.
  queue_->cancel_requests(token_);
}

}  // namespace norv::router
