#pragma once
// norv::router::router: the message router's facade, a process singleton. The program entry
// creates it (before any endpoint), starts it, stops it and destroys it; the free functions below
// reach it from anywhere and cope with its absence.
//
// Threads: any thread may post, send and register; perform_startup and perform_shutdown run on
// the owner's thread and block while endpoints start and stop.

#include <future>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "foundation/util/singleton.h"
#include "norv/common_protocol/message.pb.h"
#include "router/future_result.h"
#include "router/request.h"

namespace norv::router {

class endpoint_base;
class endpoint_updater_proxy;
class message_queue;
struct updater_proxy_options;
class router_impl;

class router : public norv::util::singleton<router> {
 public:
  explicit router(const std::string& name);
  ~router() override;

  void perform_startup() override;
  void perform_shutdown() override;

  void send_message(norv::protocol::Message message, response_callback callback);
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  void remove_message_queue(const std::shared_ptr<message_queue>& queue);
  void watch_request(const std::shared_ptr<request>& r);
  void unwatch_request(const std::shared_ptr<request>& r);
  // An updater proxy for the service behind pipe `remote_name` (endpoint_updater_proxy.h); the
  // router itself is not involved until the proxy is registered.
  std::shared_ptr<endpoint_updater_proxy> make_endpoint_updater_proxy(const std::string& remote_name);
  std::shared_ptr<endpoint_updater_proxy> make_endpoint_updater_proxy(const std::string& remote_name,
                                                                      const updater_proxy_options& settings);

  // The implementation, for the router's own endpoint and for tests.
  const std::shared_ptr<router_impl>& impl() const { return impl_; }

  // The implementation of the router that exists now, or null; any thread. Code that may run
  // while the owner destroys the router (jobs on other queues, request completions, pipe
  // events) reaches it through this copy rather than through `instance()`: the copy keeps the
  // implementation whole until the call returns, and the destruction waits for it.
  static std::shared_ptr<router_impl> live_impl();

 private:
  std::shared_ptr<router_impl> impl_;
  std::future<void> impl_destroyed_;
};

// Packs `payload` (when given) into `message`, then routes a copy; without a router the result is
// already set to NOT_READY "Router isn't valid" and `message` carries that result.
std::shared_ptr<future_result> post_message(norv::protocol::Message& message,
                                            const google::protobuf::Message* payload);
// Posts a SET to `path`.
std::shared_ptr<future_result> post_message(const std::string& path,
                                            const google::protobuf::Message* payload);
// Sends a BROADCAST to `path`; `callback` runs once per recipient (never without a router).
void send_broadcast(const std::string& path, const google::protobuf::Message* payload,
                    response_callback callback);
// Hands `endpoint` to the router; without a router it is released.
void register_endpoint(std::shared_ptr<endpoint_base> endpoint);

}  // namespace norv::router
