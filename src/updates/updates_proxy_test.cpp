// The updates endpoint's table as the plug-in installer uses it: harvested by the real updater
// proxy, which forwards a status report to the updater-service stand-in, whose re-broadcast comes
// back to local subscribers.

#include <gtest/gtest.h>

#include <memory>

#include "norv/protocol/integrations.pb.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/installer_harness/status_reports.h"
#include "updates/updates_endpoint_test_support.h"

namespace norv::updates::testing {
namespace {

using norv::protocol::integrations::PluginInstallerStatus;
namespace installer = testing_support::installer;

class UpdatesThroughTheProxy : public UpdatesEndpointTest {};

TEST_F(UpdatesThroughTheProxy, AStatusReportReachesTheServiceAndItsBroadcastComesBack) {
  installer::updater_standin_process service(root_.path());
  host::host_options options;
  options.start = false;  // as in the plug-in installer: the endpoint is only harvested
  options.framework.destination = installer::reports_to::updater_pipe;
  options.framework.proxy_deadline = std::chrono::milliseconds(20000);
  options.framework.updater_routes = [] { return create_updates_endpoint(nullptr); };
  start_host(std::move(options));

  PluginInstallerStatus report;
  report.set_integration_guid("6318a727d31bc5d7");
  report.set_installer_status(PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
  report.set_installer_error("copying");
  report.set_operation(PluginInstallerStatus::INSTALL);
  const auto result = send(Message::SET, paths::plugin_installer_status, &report);
  EXPECT_EQ(result.code, Result::SUCCESS) << result.text;

  ASSERT_TRUE(host().listener().wait_for(paths::plugin_installer_status_changed, 1));
  const auto back = broadcasts<PluginInstallerStatus>(paths::plugin_installer_status_changed);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(same(back[0], report));

  const auto journal = installer::reports_from_journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].guid, "6318a727d31bc5d7");
  EXPECT_EQ(journal[0].status, PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
  EXPECT_EQ(journal[0].text, "copying");
  EXPECT_EQ(journal[0].operation, PluginInstallerStatus::INSTALL);
}

}  // namespace
}  // namespace norv::updates::testing
