#include "plugin_installer/plugin_base.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/clock.h"
#include "standins/default_machine.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::SystemRootTest;
namespace payload = testing_support::plugin_payload;

using standins::kAliceSidW;
constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A plug-in whose operations answer what the test sets and record that they ran.
class ScriptedPlugIn : public CPlugInBase {
 public:
  explicit ScriptedPlugIn(std::uint32_t bit = 4) { m_nPlugInBit = bit; }
  int Install(bool bUpgrade) override {
    calls.push_back(bUpgrade ? "Install(upgrade)" : "Install");
    return install_result;
  }
  int UnInstall() override {
    calls.push_back("UnInstall");
    return uninstall_result;
  }
  bool IsThisYou(const std::wstring&) override { return false; }
  bool IsInstalled() override { return installed; }
  bool NeedsTrustSettings() override { return true; }
  int IsUpgradeNeeded(const std::wstring&) override {
    calls.push_back("IsUpgradeNeeded");
    return upgrade_needed;
  }
  std::wstring GetDisplayName() override { return L"Scripted"; }

  int upgrade_needed = UPGRADE_NEEDED;
  int install_result = SUCCESS;
  int uninstall_result = SUCCESS;
  bool installed = false;  // after the uninstall
  std::vector<std::string> calls;
};

class PlugInBaseTest : public SystemRootTest {
 protected:
  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
};

// The upgrade the Office add-ins keep (ReplaceInstalledVersion as the base has it): their installer
// tool removes and installs them.
TEST_F(PlugInBaseTest, UpgradeRunsUninstallThenInstallOnlyWhenNeeded) {
  struct Case {
    int upgrade_needed, uninstall_result, install_result;
    bool installed_after_uninstall;
    bool silent;
    int expected;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"IsUpgradeNeeded", "UnInstall", "Install(upgrade)"};
  constexpr int kNotNeeded = CPlugInBase::UPGRADE_NOT_NEEDED;
  constexpr int kNeeded = CPlugInBase::UPGRADE_NEEDED;
  constexpr int kUninstallFailed = CPlugInBase::EXTENSION_DELETE_FAILED;
  constexpr int kInstallFailed = CPlugInBase::ADDIN_INSTALL_FAILED;
  const Case cases[] = {
      {kNotNeeded, 0, 0, false, false, CPlugInBase::UPGRADE_SKIPPED, {"IsUpgradeNeeded"}},
      {kNotNeeded, 0, 0, false, true, 0, {"IsUpgradeNeeded"}},
      // A version that cannot be read, installed or incoming: the upgrade fails, nothing replaced.
      {CPlugInBase::INSTALLED_VERSION_UNREADABLE,
       0,
       0,
       false,
       false,
       CPlugInBase::COPY_FAILED,
       {"IsUpgradeNeeded"}},
      {CPlugInBase::INSTALLED_VERSION_UNREADABLE,
       0,
       0,
       false,
       true,
       CPlugInBase::COPY_FAILED,
       {"IsUpgradeNeeded"}},
      {CPlugInBase::INCOMING_VERSION_UNREADABLE,
       0,
       0,
       false,
       true,
       CPlugInBase::COPY_FAILED,
       {"IsUpgradeNeeded"}},
      {kNeeded, 0, 0, false, true, 4, all},
      {kNeeded, 0, 0, false, false, 0, all},
      {kNeeded, 0, kInstallFailed, false, true, kInstallFailed, all},
      // An uninstall that failed with the plug-in still in place: nothing is installed over it.
      {kNeeded, kUninstallFailed, 0, true, false, kUninstallFailed, {"IsUpgradeNeeded", "UnInstall"}},
      // One that failed after the plug-in went (a file beside it held): the incoming version is
      // installed, and the uninstall's failure is the answer, silent or not, whatever the install gave.
      {kNeeded, kUninstallFailed, 0, false, false, kUninstallFailed, all},
      {kNeeded, kUninstallFailed, 0, false, true, kUninstallFailed, all},
      {kNeeded, kUninstallFailed, kInstallFailed, false, false, kUninstallFailed, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.upgrade_needed << " " << c.uninstall_result << " "
                                    << c.install_result
                                    << (c.installed_after_uninstall ? " still installed" : "")
                                    << (c.silent ? " silent" : ""));
    ScriptedPlugIn plugin;
    plugin.upgrade_needed = c.upgrade_needed;
    plugin.uninstall_result = c.uninstall_result;
    plugin.install_result = c.install_result;
    plugin.installed = c.installed_after_uninstall;
    EXPECT_EQ(plugin.Upgrade(L"2.0.0", c.silent), c.expected);
    EXPECT_EQ(plugin.calls, c.calls);
  }
}

TEST_F(PlugInBaseTest, UninstallScanMatchesTheDisplayNameExactlyAndTheFirstEntryWins) {
  payload::add_uninstall_entry(kAliceSidW, L"{A-first}", L"NorvCorvidaPlusWordAddin", L"1.5.123.0");
  payload::add_uninstall_entry(kAliceSidW, L"{B-second}", L"NorvCorvidaPlusWordAddin", L"9.9.9.9");
  payload::add_uninstall_entry(kAliceSidW, L"{0-case}", L"norvcorvidaplusWordAddin", L"0.0.0.1");

  ScriptedPlugIn plugin;
  EXPECT_EQ(plugin.m_strUserSid, kAliceSidW);  // the default machine's user, running interactively
  plugin.m_strAddInName = L"NorvCorvidaPlusWordAddin";
  EXPECT_EQ(plugin.ScanForInstalledAddIn(),
            std::wstring(kAliceSidW) + L"\\" + kUninstallKey + L"\\{A-first}");
  EXPECT_EQ(plugin.m_strInstalledVersion, L"1.5.123.0");

  // Without a SID the current user's hive is read, and the path has no SID in front.
  plugin.m_strUserSid.clear();
  EXPECT_EQ(plugin.ScanForInstalledAddIn(), std::wstring(kUninstallKey) + L"\\{A-first}");

  // A name that matches nothing leaves the earlier scan's version in place.
  plugin.m_strAddInName = L"NorvCorvidaPlusExcelAddin";
  EXPECT_EQ(plugin.ScanForInstalledAddIn(), L"");
  EXPECT_EQ(plugin.m_strInstalledVersion, L"1.5.123.0");
}

TEST_F(PlugInBaseTest, UninstallScanOfAMissingKeyFindsNothing) {
  ScriptedPlugIn plugin;
  plugin.m_strUserSid = L"S-1-5-21-9-9-9-9";
  EXPECT_EQ(plugin.ScanForInstalledAddIn(), L"");
}

TEST_F(PlugInBaseTest, DirectoryTestDropsOnlyATrailingAsteriskBehindASeparator) {
  const fs::path folder = root_ / "Plugins/CEP";
  fs::create_directories(folder);
  fs::create_directories(root_ / "star*");
  root_.write_file("file.txt", "x");
  ScriptedPlugIn plugin;
  struct Case {
    std::wstring path;
    bool directory;
  };
  const std::wstring base = folder.wstring();
  const std::wstring root = root_.path().wstring();
  const Case cases[] = {
      {base, true},
      {base + L"/*", true},
      {base + L"\\*", false},  // "\" is no separator here: ".../CEP\" is not a folder
      {base + L"*", false},    // no separator before the asterisk: tested unchanged
      {root + L"/star*", true},
      {L"*", false},
      {root + L"/file.txt", false},
      {root + L"/absent", false},
      {root + L"/absent/*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(plugin.IsValidDirectoryPath(c.path), c.directory);
  }
}

}  // namespace
