#include "testing/installer_harness/framework.h"

#include "foundation/concurrent/background_queue.h"
#include "norv/protocol/integrations.pb.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "router/router_impl.h"

namespace testing_support::installer {
namespace {

// The updater service's report routes, as the program's updates endpoint declares them; the
// proxy copies them and forwards what arrives on them.
class report_routes_endpoint : public norv::router::endpoint_base {
 public:
  report_routes_endpoint() : endpoint_base("updates") {}
  void register_routes() override {
    register_set(
        kStatusPath, [](const std::shared_ptr<norv::router::request>& r) { return r->complete(); },
        std::make_shared<norv::protocol::integrations::PluginInstallerStatus>());
    register_broadcast(kStatusChangedPath);
  }
};

}  // namespace

installer_framework::installer_framework(framework_options options) {
  norv::concurrent::dpStartup();
  auto& router = norv::router::router::create("plugin_installer");
  if (options.destination == reports_to::recording_endpoint) {
    recorder_ = std::make_shared<recording_status_endpoint>();
    norv::router::register_endpoint(recorder_);
  } else if (options.destination == reports_to::updater_pipe) {
    norv::router::updater_proxy_options settings;
    settings.deadline = options.proxy_deadline;
    settings.reconnect_delay = options.reconnect_delay;
    proxy_ = router.make_endpoint_updater_proxy(kUpdaterPipe, settings);
    proxy_->attach(options.updater_routes ? options.updater_routes() : std::make_shared<report_routes_endpoint>());
    norv::router::register_endpoint(proxy_);
  }
  if (options.register_local_endpoints) options.register_local_endpoints();
  router.perform_startup();
}

installer_framework::~installer_framework() {
  norv::router::router::instance()->perform_shutdown();
  proxy_.reset();
  recorder_.reset();
  // The background queue goes first: a job still queued (a broadcast of the stop's last status,
  // say) would otherwise reach the router while it is being destroyed.
  norv::concurrent::dpShutdown(true);
  norv::router::router::destroy();
}

}  // namespace testing_support::installer
