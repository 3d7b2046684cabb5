#include "router/router.h"

#include "foundation/concurrent/end_elsewhere.h"
#include "logging/log.h"
#include "router/endpoint_base.h"
#include "router/endpoint_updater_proxy.h"
#include "router/future_result_impl.h"
#include "router/request_impl.h"
#include "router/router_impl.h"
#include "router/router_threads.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace norv::router {

namespace {

using norv::protocol::Message;

// The implementation of the one router while it exists (see live_impl). Readers count themselves
// in `live_users` around their look at `live_router`; a change first withdraws the raw pointer,
// waits until no reader is counted, and only then replaces the strong reference, so a reader that
// saw the pointer copies a reference that is still whole. A reader only copies a pointer while
// counted, so the wait is short. This takes no lock on the readers' side, where every post and
// every forwarded request passes.
std::atomic<router_impl*> live_router{nullptr};
std::atomic<std::int64_t> live_users{0};
// Never destroyed: a router still alive at exit is destroyed with the static objects.
std::shared_ptr<router_impl>* const live_reference = new std::shared_ptr<router_impl>();
std::mutex live_change_lock;

// Makes `impl` (null: none) the live implementation; returns the one it replaces.
std::shared_ptr<router_impl> publish_live_impl(std::shared_ptr<router_impl> impl) {
  std::lock_guard guard(live_change_lock);
  live_router.store(nullptr);
  while (live_users.load() != 0) std::this_thread::yield();
  auto replaced = std::exchange(*live_reference, std::move(impl));
  live_router.store(live_reference->get());
  return replaced;
}

}  // namespace

// The implementation's destruction joins the router's own threads; when one of them drops the
// last reference, the destruction moves to a thread of its own. Either way the facade's
// destructor returns only once the implementation is gone.
router::router(const std::string& name) {
  auto destroyed = std::make_shared<std::promise<void>>();
  impl_destroyed_ = destroyed->get_future();
  impl_ = std::shared_ptr<router_impl>(new router_impl(name), [destroyed](router_impl* impl) {
    auto destroy = [impl, destroyed] {
      delete impl;
      destroyed->set_value();
    };
    if (on_router_thread()) {
      norv::concurrent::endElsewhere(destroy);
    } else {
      destroy();
    }
  });
  publish_live_impl(impl_);
}

router::~router() {
  // Withdrawn first: from here on nobody new finds the implementation, and those who took a
  // copy before hold it until their call returns; the wait below includes them.
  publish_live_impl(nullptr);
  impl_.reset();
  impl_destroyed_.wait();
}

std::shared_ptr<router_impl> router::live_impl() {
  live_users.fetch_add(1);
  std::shared_ptr<router_impl> impl;
  if (live_router.load() != nullptr) impl = *live_reference;
  live_users.fetch_sub(1);
  return impl;
}

void router::perform_startup() { impl_->perform_startup(); }
void router::perform_shutdown() { impl_->perform_shutdown(); }

void router::send_message(Message message, response_callback callback) {
  impl_->send_message(std::move(message), std::move(callback));
}

std::shared_ptr<message_queue> router::create_message_queue(const std::string& name) {
  return impl_->create_message_queue(name);
}

void router::remove_message_queue(const std::shared_ptr<message_queue>& queue) {
  impl_->remove_message_queue(queue);
}

void router::watch_request(const std::shared_ptr<request>& r) { impl_->watch_request(r); }
void router::unwatch_request(const std::shared_ptr<request>& r) { impl_->unwatch_request(r); }

std::shared_ptr<endpoint_updater_proxy> router::make_endpoint_updater_proxy(const std::string& remote_name) {
  return make_endpoint_updater_proxy(remote_name, updater_proxy_options{});
}

std::shared_ptr<endpoint_updater_proxy> router::make_endpoint_updater_proxy(const std::string& remote_name,
                                                                            const updater_proxy_options& settings) {
  return std::make_shared<endpoint_updater_proxy>(remote_name, settings);
}

namespace {

// The answer to a post while no router exists; `message` carries its result afterwards.
std::shared_ptr<future_result> post_without_router(Message& message) {
  NORV_LOG_ERROR("Router isn't valid. Path: %s.\n", message.path().c_str());
  auto future = std::make_shared<future_result_impl>();
  auto* result = message.mutable_result();
  result->set_code(norv::protocol::Result::NOT_READY);
  result->set_what("Router isn't valid");
  future->set_result(request_impl::make_request(nullptr, message, response_callback()));
  return future;
}

}  // namespace

std::shared_ptr<future_result> post_message(Message& message, const google::protobuf::Message* payload) {
  const auto live = router::live_impl();
  if (!live) return post_without_router(message);
  if (payload) message.mutable_payload()->PackFrom(*payload);
  return live->post_message(message);
}

std::shared_ptr<future_result> post_message(const std::string& path,
                                            const google::protobuf::Message* payload) {
  Message message;
  message.set_verb(Message::SET);
  message.set_path(path);
  const auto live = router::live_impl();
  if (!live) return post_without_router(message);
  if (payload) message.mutable_payload()->PackFrom(*payload);
  return live->post_message(std::move(message));  // nobody else sees this message: no copy
}

void send_broadcast(const std::string& path, const google::protobuf::Message* payload,
                    response_callback callback) {
  const auto live = router::live_impl();
  if (!live) {
    NORV_LOG_ERROR("Router isn't valid. Path: %s.\n", path.c_str());
    return;
  }
  Message message;
  message.set_verb(Message::BROADCAST);
  message.set_path(path);
  if (payload) message.mutable_payload()->PackFrom(*payload);
  live->send_message(std::move(message), std::move(callback));
}

void register_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  const auto live = router::live_impl();
  if (!live) {
    NORV_LOG_ERROR("Router isn't valid.\n");
    return;
  }
  live->register_endpoint(std::move(endpoint));
}

}  // namespace norv::router
