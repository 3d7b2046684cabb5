#pragma once
// Test support for the updater proxy: a fixture with a fresh system root, the background queue,
// the router singleton and a log capture; an updates-like endpoint to harvest (GET, SET, REMOVE,
// SUBSCRIBE and BROADCAST routes, one SET registered twice); a local listener of broadcasts; and
// helpers to post requests and wait for their results with bounded waits.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/concurrent/background_queue.h"
#include "norv/common_protocol/message.pb.h"
#include "norv/protocol/integrations.pb.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "router/router_test_support.h"
#include "standins/updater_standin.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace norv::router::testing {

inline constexpr const char* kUpdaterPipe = "norrvale_velan_updater";
inline constexpr const char* kStatusPath = "/updates/plugin_installer_status";
inline constexpr const char* kStatusChangedPath = "/updates/plugin_installer_status_changed";
inline constexpr const char* kStatePath = "/updates/state";             // BROADCAST and SUBSCRIBE
inline constexpr const char* kLocalEventPath = "/updates/local_event";  // SUBSCRIBE only
inline constexpr const char* kUnharvestedPath = "/local/secret";
inline constexpr std::chrono::milliseconds kWait = testing_support::kGenerousWait;

// The routes of the updater service as an updates endpoint declares them.
inline void declare_updates_routes(test_endpoint& endpoint) {
  endpoint.register_get("/updates/status", completing());
  endpoint.register_set(kStatusPath, completing(),
                        std::make_shared<norv::protocol::integrations::PluginInstallerStatus>());
  endpoint.register_set(kStatusPath, completing(), std::make_shared<Result>());  // the first one stays
  endpoint.register_remove("/updates/channel", completing());
  endpoint.register_broadcast(kStatusChangedPath);
  endpoint.register_broadcast(kStatePath);
  endpoint.register_subscription(kStatePath, completing());
  endpoint.register_subscription(kLocalEventPath, completing());
}

// Broadcasts that a local endpoint received: path and origin.
class broadcast_listener {
 public:
  request_handler handler() {
    return [this](const std::shared_ptr<request>& r) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(*r->message());
      }
      count_.Add();
      return r->complete();
    };
  }
  bool wait_for(int n) { return count_.WaitFor(n); }
  std::vector<Message> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> seen_;
  testing_support::EventCount count_;
};

// Sends an envelope made by the product's own protobuf code, so that the two codecs meet.
inline bool send_envelope(standins::updater::service& standin, const Message& message) {
  return standin.send_payload(standins::updater::tagged("protobuf", message.SerializeAsString()));
}

class UpdaterProxyTest : public testing_support::SystemRootTest {
 protected:
  using service = standins::updater::service;
  using service_options = standins::updater::options;
  using reply = standins::updater::reply_script;

  void SetUp() override {
    norv::concurrent::dpStartup();
    router::create("plugin_installer");
  }

  void TearDown() override {
    if (started_) router::instance()->perform_shutdown();
    proxy_.reset();
    router::destroy();
    standin_.reset();
    norv::concurrent::dpShutdown(true);
  }

  // Short waits, so that the tests run fast; tests of expiry shorten the deadline further.
  static updater_proxy_options fast(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    updater_proxy_options settings;
    settings.deadline = deadline;
    settings.reconnect_delay = std::chrono::milliseconds(50);
    return settings;
  }

  service& start_standin(service_options settings = {}) {
    settings.pipe_name = kUpdaterPipe;
    standin_ = std::make_unique<service>(std::move(settings));
    return *standin_;
  }

  // Makes the proxy, harvests the updates endpoint, registers a broadcast listener on the
  // harvested broadcast paths and on a path the proxy did not harvest, and starts the router.
  void start_proxy(updater_proxy_options settings = fast()) {
    proxy_ = router::instance()->make_endpoint_updater_proxy(kUpdaterPipe, settings);
    proxy_->attach(std::make_shared<test_endpoint>("updates", nullptr, declare_updates_routes));
    register_endpoint(proxy_);
    auto listener = std::make_shared<test_endpoint>("listener", nullptr, [this](test_endpoint& e) {
      e.register_subscription(kStatusChangedPath, listener_.handler());
      e.register_subscription(kStatePath, listener_.handler());
      e.register_subscription(kUnharvestedPath, listener_.handler());
    });
    register_endpoint(listener);
    router::instance()->impl()->set_lifecycle_limits({std::chrono::milliseconds(20000), std::chrono::milliseconds(20000)});
    router::instance()->perform_startup();
    started_ = true;
  }

  static std::shared_ptr<future_result> post(Message::Verb verb, const std::string& path,
                                             const google::protobuf::Message* payload = nullptr) {
    Message message = make_message(verb, path);
    return post_message(message, payload);
  }

  // The completed request of `future`, or null when it did not complete in time.
  static std::shared_ptr<request> result_of(const std::shared_ptr<future_result>& future,
                                            std::chrono::milliseconds limit = kWait) {
    return future->wait_for(limit.count()) ? future->get() : nullptr;
  }

  // The envelopes the stand-in received that are not broadcast subscriptions.
  std::vector<standins::updater::envelope> forwarded() const {
    std::vector<standins::updater::envelope> found;
    for (const auto& entry : standin_->received())
      if (!(entry.message.verb == Message::SUBSCRIBE && entry.message.msg_id.empty())) found.push_back(entry.message);
    return found;
  }

  testing_support::LogCapture log_;
  std::unique_ptr<service> standin_;
  std::shared_ptr<endpoint_updater_proxy> proxy_;
  broadcast_listener listener_;
  bool started_ = false;
};

}  // namespace norv::router::testing
