#pragma once
// The framework that the plug-in installer's program entry brings up around a run, for tests and
// benchmarks that call InstallPlugIns directly: the background queue, the router "plugin_installer"
// and where status reports go.
//
//   reports_to::updater_pipe       the updater proxy on the pipe "norrvale_velan_updater", attached
//                                  to an endpoint that declares the updater service's report routes
//                                  (SET "/updates/plugin_installer_status" with a PluginInstallerStatus
//                                  payload, BROADCAST "/updates/plugin_installer_status_changed").
//                                  With an updater_standin_process serving the pipe, reports travel
//                                  the real road and land in the stand-in's journal; with nobody
//                                  serving it, they wait in the proxy until their deadline.
//   reports_to::recording_endpoint a local endpoint serves the report route and records each report
//                                  (no pipe).
//   reports_to::local_endpoints    neither: the report route is whatever `register_local_endpoints`
//                                  registers (the updates endpoint itself, for instance).
//
// `register_local_endpoints` runs once the router exists and before it starts, so that a test can
// register endpoints of its own (which need the router to make their queues). With
// `updater_routes`, the proxy copies the routes of that endpoint in place of the report routes.
//
// The object owns the process singletons it makes: construct it on the test's main thread before
// the run, and let it go after the run; the destructor stops the router and drains the queue.

#include <chrono>
#include <functional>
#include <memory>

#include "testing/installer_harness/status_reports.h"

namespace norv::router {
class endpoint_base;
class endpoint_updater_proxy;
}

namespace testing_support::installer {

inline constexpr const char* kUpdaterPipe = "norrvale_velan_updater";

enum class reports_to { updater_pipe, recording_endpoint, local_endpoints };

struct framework_options {
  reports_to destination = reports_to::updater_pipe;
  // The proxy's settings: how long a report may wait for the service, and the pause between
  // connection attempts (short, so that a service that starts late is found at once).
  std::chrono::milliseconds proxy_deadline{60000};
  std::chrono::milliseconds reconnect_delay{50};
  // Runs after the router is made and before it starts.
  std::function<void()> register_local_endpoints{};
  // The endpoint whose routes the proxy copies (reports_to::updater_pipe); made once the router
  // exists. Empty: an endpoint declaring only the report routes.
  std::function<std::shared_ptr<norv::router::endpoint_base>()> updater_routes{};
};

class installer_framework {
 public:
  explicit installer_framework(framework_options options = {});
  ~installer_framework();
  installer_framework(const installer_framework&) = delete;
  installer_framework& operator=(const installer_framework&) = delete;

  // The recording endpoint (reports_to::recording_endpoint), else null.
  recording_status_endpoint* recorder() const { return recorder_.get(); }

 private:
  std::shared_ptr<recording_status_endpoint> recorder_;
  std::shared_ptr<norv::router::endpoint_updater_proxy> proxy_;
};

}  // namespace testing_support::installer
