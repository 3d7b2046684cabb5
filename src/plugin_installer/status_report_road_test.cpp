// Status reports on the road the program gives them: the notifier posts to the router, the
// updater proxy forwards over the pipe, and the updater-service stand-in (a signed process)
// journals what arrived, which is decoded here. Also the recording endpoint that serves tests
// without the pipe, and a run with nobody serving the pipe.

#include <string>

#include <gtest/gtest.h>

#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/install_run_test_support.h"
#include "standins/utf.h"
#include "testing/waits.h"

namespace plugin_installer_testing {
namespace {

namespace payload = testing_support::plugin_payload;
using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;
using installer::status_report;

TEST_F(InstallRunTest, ALightroomInstallReportsItsFolderThenTheRun) {
  installer::machine state;
  state.lightroom_variants = {1};
  ASSERT_EQ(run(state, L"/priv-non-admin/i d53155da84dfb749"), 0x2000);
  const std::vector<status_report> expected = {
      {.guid = "d53155da84dfb749",
       .status = PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED,
       .text = "CLightRoomPlugIn::Install",
       .operation = PluginInstallerStatus::INSTALL,
       .key_path = payload::lightroom_plugin_folder(root_.path(), 1).string(),
       .key_type = IntegrationKey::FILE,
       .has_key = true},
      final_report(PluginInstallerStatus::INSTALL)};
  EXPECT_EQ(reports_, expected);
}

TEST_F(InstallRunTest, AnOfficeInstallReportsProgressAndItsRegistryKey) {
  installer::machine state;
  state.runtime_installed = true;
  state.certificate_marker = true;
  ASSERT_EQ(run(state, L"/priv-non-admin/i 6318a727d31bc5d7", {.identity = "SYSTEM"}), 0x2000);
  ASSERT_GE(reports_.size(), 3u);
  int progress = 0;
  for (std::size_t i = 0; i + 2 < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].status, PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
    EXPECT_EQ(reports_[i].key_type, IntegrationKey::INVALID_TYPE);
    ++progress;
  }
  EXPECT_GT(progress, 0);
  const auto clean_up = std::find_if(reports_.begin(), reports_.end(),
                                     [](const status_report& r) { return r.text == "COfficePlugIn::CleanUp()"; });
  ASSERT_NE(clean_up, reports_.end());
  EXPECT_EQ(clean_up->guid, "6318a727d31bc5d7");
  EXPECT_EQ(clean_up->operation, PluginInstallerStatus::INSTALL);

  const std::string sid = standins::utf::to_utf8(installer::alice_sid()).value_or("");
  const status_report result = {
      .guid = "6318a727d31bc5d7",
      .status = PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED,
      .text = "COfficePlugIn::Install",
      .operation = PluginInstallerStatus::INSTALL,
      .key_path = sid + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NorvCorvidaPlusExcelAddin",
      .key_type = IntegrationKey::REGISTRY,
      .has_key = true};
  EXPECT_EQ(reports_[reports_.size() - 2], result);
  EXPECT_EQ(reports_.back(), final_report(PluginInstallerStatus::INSTALL));
}

// Texts cross the pipe as valid UTF-8; a text that is not valid Unicode goes empty, never broken.
TEST_F(InstallRunTest, ProgressTextsArriveAsValidUtf8) {
  installer::prepare_machine(root_, {.host_tools = false});
  standin_ = std::make_unique<installer::updater_standin_process>(root_.path());
  {
    testing_support::LogCapture log;
    installer::installer_framework framework;
    // Each send waits 5 seconds for its answer; start them once the service is ready, so that a
    // slow start of the stand-in on a loaded machine is not read as a lost report.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return !log.matching("We are now clear to send messages").empty(); }));
    InstallNotifier::create();
    InstallNotifier::instance()->send_progress(L"6318a727d31bc5d7", L"Caf\u00e9 \u2013 r\u00e9sum\u00e9",
                                               PluginInstallerStatus::INSTALL);
    InstallNotifier::instance()->send_progress(L"6318a727d31bc5d7", std::wstring(L"half ") + static_cast<wchar_t>(0xDC00),
                                               PluginInstallerStatus::INSTALL);
    InstallNotifier::destroy();
    EXPECT_EQ(log.matching("sent empty").size(), 1u);
    EXPECT_TRUE(log.matching("within the supplied timeout").empty());
  }
  const auto reports = installer::reports_from_journal();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "Caf\xC3\xA9 \xE2\x80\x93 r\xC3\xA9sum\xC3\xA9");
  EXPECT_EQ(reports[0].status, PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
  EXPECT_EQ(reports[1].text, "");
  EXPECT_EQ(reports[1].guid, "6318a727d31bc5d7");
}

// Nobody serves the pipe: the final report waits its 5 seconds, warns once, and the result stands.
TEST_F(InstallRunTest, WithoutAPeerARunEndsAfterOneTimeOut) {
  EXPECT_EQ(run({.host_tools = false}, L"/priv-non-admin/r", {.start_standin = false}), 0);
  EXPECT_EQ(log_->matching("Failed to finish the status SET request within the supplied timeout\n").size(), 1u);
  EXPECT_TRUE(reports_.empty());
}

// The recording endpoint receives what the stand-in would.
TEST_F(InstallRunTest, TheRecordingEndpointReceivesTheSameReports) {
  ASSERT_EQ(run({.host_tools = false}, L"/priv-non-admin/i 18f4ca02ad3f3a1b",
                {.destination = installer::reports_to::recording_endpoint}),
            0x2000);
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0].guid, "18f4ca02ad3f3a1b");
  EXPECT_EQ(recorded_[0].status, PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED);
  EXPECT_EQ(recorded_[0].key_type, IntegrationKey::FILE);
  EXPECT_EQ(recorded_[1], final_report(PluginInstallerStatus::INSTALL));
  EXPECT_TRUE(reports_.empty());  // nothing went over the pipe
}

}  // namespace
}  // namespace plugin_installer_testing
