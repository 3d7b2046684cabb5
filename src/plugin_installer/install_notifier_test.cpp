/*
 * Checks that reports sent with no router return promptly and leave no log record, and that report
 * texts convert to UTF-8 or come out empty.
 */
#include "plugin_installer/install_notifier.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "norv/protocol/integrations.pb.h"
#include "testing/log_capture.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;
using testing_support::LogCapture;

TEST(InstallNotifier, WithoutARouterAReportIsDroppedAtOnce) {
  LogCapture log;
  InstallNotifier::create();
  const auto start = std::chrono::steady_clock::now();
  InstallNotifier::instance()->send_status("18f4ca02ad3f3a1b", PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED,
                                           "CAdobePlugIn::Install", PluginInstallerStatus::INSTALL, "/x",
                                           IntegrationKey::FILE, 5);
  InstallNotifier::instance()->send_progress(L"6318a727d31bc5d7", L"progress", PluginInstallerStatus::INSTALL);
  // One second covers both sends together; the steady clock keeps wall-clock changes out of the
  // measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  InstallNotifier::destroy();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Creating InstallNotifier singleton.\n"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Destroying InstallNotifier singleton.\n"));
  // The exact count makes any record besides the create and destroy messages a failure.
  EXPECT_EQ(log.records().size(), 2u);  // no time-out warning: nothing was sent
}

TEST(InstallNotifier, ReportTextsAreStrictUtf8) {
  EXPECT_EQ(ReportText(L"CAdobePlugIn::Install"), "CAdobePlugIn::Install");
  // U+00E9 becomes the bytes C3 A9. The literal is split because the hex escape would otherwise
  // swallow the following "e" as another digit.
  EXPECT_EQ(ReportText(L"/Users/Ren\u00e9e/Modules"), "/Users/Ren\xC3\xA9" "e/Modules");
  LogCapture log;
  // A lone surrogate has no UTF-8 form, so the whole text is given up, the valid "bad " included.
  EXPECT_EQ(ReportText(std::wstring(L"bad ") + static_cast<wchar_t>(0xD800)), "");
  EXPECT_EQ(log.matching("sent empty").size(), 1u);
}

}  // namespace
