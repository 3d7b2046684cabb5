/*
 * Takes an endpoint through a start or stop in two halves: a signal and a life-cycle request on
 * the endpoint's own queue, then a second signal when that request completes. The pending list
 * links the halves: an endpoint is added before its request is queued and removed after its final
 * signal, and waiters sleep until the list is empty.
 */
#include "router/endpoint_lifecycler.h"

#include "foundation/concurrent/background_queue.h"
#include "logging/log.h"
#include "router/endpoint_base.h"
#include "router/request_impl.h"

namespace norv::router {

endpoint_lifecycler_impl::endpoint_lifecycler_impl(std::shared_ptr<request> originating)
    : originating_(std::move(originating)) {}

std::shared_ptr<endpoint_lifecycler> make_endpoint_lifecycler(std::shared_ptr<request> originating) {
  return std::make_shared<endpoint_lifecycler_impl>(std::move(originating));
}

void endpoint_lifecycler_impl::start_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  // A refused signal, such as a second start, queues nothing and leaves nothing pending.
  if (!endpoint->signal_start()) return;
  queue_life_cycle_request(endpoint, "start:", true);
}

void endpoint_lifecycler_impl::stop_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  if (!endpoint->signal_stop()) return;
  queue_life_cycle_request(endpoint, "stop:", false);
}

void endpoint_lifecycler_impl::queue_life_cycle_request(const std::shared_ptr<endpoint_base>& endpoint,
                                                        const char* path_prefix, bool starting) {
  // The completion callback holds this reference, so the lifecycler lives until the request
  // completes even if the caller lets go.
  auto self = std::static_pointer_cast<endpoint_lifecycler_impl>(shared_from_this());
  std::lock_guard guard(lock_);
  // Listed before the push, so a fast completion cannot look for an endpoint that is not there yet
  // and leave it pending for good.
  pending_.push_back(endpoint);
  request_handler handler = [endpoint, starting](const std::shared_ptr<request>& r) {
    return starting ? endpoint->on_start(r) : endpoint->on_stop(r);
  };
  response_callback done = [self, endpoint, starting](const std::shared_ptr<request>&) {
    self->on_life_cycle_done(endpoint, starting);
  };
  endpoint->push_request(
      request_impl::make_request(path_prefix + endpoint->name(), std::move(handler), std::move(done)));
}

// Signals before taking the lock: the hooks run without it, and a waiter that finds the list empty
// also finds the endpoint already moved on.
void endpoint_lifecycler_impl::on_life_cycle_done(const std::shared_ptr<endpoint_base>& endpoint,
                                                  bool starting) {
  // The result code does not matter: an endpoint whose start failed is "started" all the same.
  if (starting) {
    NORV_LOG_INFO("started %s\n", endpoint->name().c_str());
    endpoint->signal_started();
  } else {
    NORV_LOG_INFO("stopped %s\n", endpoint->name().c_str());
    endpoint->signal_stopped();
  }
  std::lock_guard guard(lock_);
  pending_.remove(endpoint);
  done_.notify_all();
}

bool endpoint_lifecycler_impl::wait_for_endpoints() {
  return wait_for_endpoints_with_timeout(default_wait_ms);
}

bool endpoint_lifecycler_impl::wait_for_endpoints_with_timeout(std::int64_t milliseconds) {
  std::unique_lock guard(lock_);
  if (milliseconds >= 1) {
    // One deadline for the whole wait, however many completions wake it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return done_.wait_until(guard, deadline, [this] { return pending_.empty(); });
  }
  // Rechecked after each wake-up, since one completion may leave others pending and a condition
  // variable can wake without cause.
  while (!pending_.empty()) {
    NORV_LOG_INFO("waiting for endpoints to finish up: ep left: %d\n", static_cast<int>(pending_.size()));
    for (const auto& endpoint : pending_) {
      NORV_LOG_INFO(" pending endpoint to finish up: %s\n", endpoint->name().c_str());
    }
    done_.wait(guard);
    NORV_LOG_INFO("woke up from waiting for endpoints to finish up: ep left: %d\n",
                  static_cast<int>(pending_.size()));
  }
  NORV_LOG_INFO("done waiting...\n");
  return true;
}

request::status endpoint_lifecycler_impl::call_when_done(std::function<void()> callback) {
  auto self = std::static_pointer_cast<endpoint_lifecycler_impl>(shared_from_this());
  norv::concurrent::dpAsync([self, callback = std::move(callback)](bool) { self->wait_all(callback); });
  // Detaching needs a non-null originating request and does not complete it; that is left to
  // others, for instance the callback.
  return originating_->detach();
}

void endpoint_lifecycler_impl::wait_all(const std::function<void()>& callback) {
  NORV_LOG_INFO("lifecycler waiting on endpoints...\n");
  // Waits at most 60000 ms and ignores the result, so the callback also runs while endpoints are
  // still pending.
  wait_for_endpoints();
  NORV_LOG_INFO("lifecycler done waiting on endpoints...\n");
  if (callback) {
    NORV_LOG_INFO("lifecycler invoking callback...\n");
    callback();
  }
}

}  // namespace norv::router
