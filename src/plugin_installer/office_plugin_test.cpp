// The Office add-ins installed, upgraded, queried and removed through the stand-in VSTO installer
// in a fresh system root. Most runs are the non-interactive case, the installer running as SYSTEM
// and the VSTO installer as the console user (alice, session 1), on the virtual clock so that the
// clean-up's pause takes no time; one install runs at alice's own interactive logon on the real
// clock. The journal shows who ran what.

#include "plugin_installer/office_plugin.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/host_tools.h"
#include "standins/clock.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/registry_json.h"
#include "standins/utf.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace {

namespace fs = std::filesystem;
namespace host_tools = testing_support::host_tools;
namespace payload = testing_support::plugin_payload;
using testing_support::LogCapture;
using testing_support::installer::kVstoRuntimeKey;


class OfficePlugInTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    payload::write_payload(root_.path());
    host_tools::install(root_, host_tools::kVstoInstaller);
    host_tools::install(root_, host_tools::kRuntimeRedistributable);
    root_.install_tool("Windows/System32/rundll32.exe");
    standins::registry_json::import_json({{kVstoRuntimeKey, {{"DisplayVersion", {{"sz", "10.0.60910"}}}}}});
    alice_sid_ = standins::utf::to_wide(standins::find_account("alice")->sid).value_or(L"");
  }

  // The installer as a service: the VSTO installer then runs as the console user.
  void run_as_service() { root_.run_as("SYSTEM"); }

  void register_addin(const std::wstring& name, const std::wstring& version) {
    payload::add_uninstall_entry(alice_sid_, name, name, version);
  }

  fs::path manifest(const std::string& app) const {
    return payload::data_folder(root_.path()) / "Plugins" / app / ("NorvCorvidaPlus" + app + "Addin.vsto");
  }

  // The VSTO installer's runs: each {argv, identity, session}.
  std::vector<nlohmann::json> installer_runs() const { return root_.journal("vstoinstaller.exe"); }

  std::wstring alice_sid_;
};

TEST_F(OfficePlugInTest, AnInstalledAddInIsLeftAlone) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  register_addin(L"NorvCorvidaPlusExcelAddin", L"1.70.4.0");
  CExcelPlugIn excel;
  LogCapture log;
  EXPECT_EQ(excel.Install(false), 0);
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "NorvCorvidaPlusExcelAddin PlugIn::Install: already installed, skipping installation\n"));
  EXPECT_TRUE(root_.journal().empty());  // no clean-up, no installer, no runtime
  EXPECT_EQ(excel.m_strInstalledVersion, L"1.70.4.0");
}

TEST_F(OfficePlugInTest, AMissingAddInIsInstalledForTheConsoleUserAfterTheCleanUp) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  CWordPlugIn word;
  EXPECT_FALSE(word.IsInstalled());
  EXPECT_EQ(word.Install(false), 0);  // the runtime step answered 19: the add-in is still installed
  EXPECT_TRUE(word.IsInstalled());
  EXPECT_EQ(word.m_strInstalledVersion, L"1.70.4.0");

  const auto runs = installer_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], nlohmann::json({"/install", manifest("Word").string(), "/silent"}));
  EXPECT_EQ(runs[0]["identity"], "alice");
  EXPECT_EQ(runs[0]["session"], 1);
  // The clean-up ran in the installer's own context, and the runtime was not reinstalled.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !root_.journal("rundll32.exe").empty(); }));
  const auto cleanup = root_.journal("rundll32.exe");
  EXPECT_EQ(cleanup[0]["identity"], "SYSTEM");
  EXPECT_EQ(cleanup[0]["argv"], nlohmann::json({"C:\\Windows\\system32\\dfshim.dll", "CleanOnlineAppCache"}));
  EXPECT_TRUE(root_.journal("vstor_redist.exe").empty());
}

TEST_F(OfficePlugInTest, AnInteractiveInstallCleansUpFirstAndRunsTheInstallerDirectly) {
  // Real clock: the installer is polled, and the clean-up pauses 2 seconds.
  root_.write_file("Users/alice/AppData/Local/Apps/2.0/ab/cached.dll", "x");
  CPowerPointPlugIn powerpoint;
  EXPECT_EQ(powerpoint.Install(false), 0);
  EXPECT_TRUE(powerpoint.IsInstalled());
  const auto journal = root_.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["tool"], "rundll32.exe");
  EXPECT_EQ(journal[1]["tool"], "vstoinstaller.exe");
  EXPECT_EQ(journal[1]["identity"], "alice");
  EXPECT_TRUE(fs::is_empty(root_ / "Users/alice/AppData/Local/Apps/2.0"));
}

TEST_F(OfficePlugInTest, WithoutAConsoleUserNothingIsInstalledOrRemoved) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  CExcelPlugIn excel;
  {
    // Nobody's token: the fault answers as Windows would with nobody logged on.
    const auto armed = standins::faults::arm(standins::faults::wts_query_user_token, {.error = 1008});
    EXPECT_EQ(excel.Install(false), PlugInResultCodes::ADDIN_INSTALL_FAILED);
    EXPECT_EQ(excel.UnInstall(), PlugInResultCodes::ADDIN_UNINSTALL_FAILED);
  }
  // No session at the console at all.
  auto machine = nlohmann::json::parse(root_.read_file(".system/machine.json"));
  for (auto& session : machine["sessions"]) session["console"] = false;
  root_.write_file(".system/machine.json", machine.dump());
  LogCapture log;
  EXPECT_EQ(excel.Install(false), PlugInResultCodes::ADDIN_INSTALL_FAILED);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "NorvCorvidaPlusExcelAddin PlugIn::Install: LaunchProgramAndWait returned 3f0\n"));
  EXPECT_EQ(excel.UnInstall(), PlugInResultCodes::ADDIN_UNINSTALL_FAILED);
  EXPECT_TRUE(installer_runs().empty());
}

TEST_F(OfficePlugInTest, TheInstallersAnswersBecomeTheResults) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  CExcelPlugIn excel;
  // Not installed: "/Uninstall" still runs, and its 0x80070490 gives 24.
  EXPECT_EQ(excel.UnInstall(), PlugInResultCodes::ADDIN_UNINSTALL_FAILED);
  const auto runs = installer_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], nlohmann::json({"/Uninstall", manifest("Excel").string(), "/silent"}));
  // Under a script that fails every run, the install fails, and a registered add-in stays.
  root_.script("vstoinstaller.exe", {{"exitCode", "0x80070643"}});
  EXPECT_EQ(excel.Install(false), PlugInResultCodes::ADDIN_INSTALL_FAILED);
  EXPECT_FALSE(excel.IsInstalled());
  register_addin(L"NorvCorvidaPlusExcelAddin", L"1.70.4.0");
  EXPECT_EQ(excel.UnInstall(), PlugInResultCodes::ADDIN_UNINSTALL_FAILED);
  EXPECT_TRUE(excel.IsInstalled());
  EXPECT_EQ(installer_runs().size(), 3u);
}

// The VSTO installer installs what the manifest it is given describes: one missing from the
// payload, or that another account could have changed, is never given to it.
TEST_F(OfficePlugInTest, OnlyThePayloadsOwnManifestIsInstalled) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  const std::string content = root_.read_file(fs::relative(manifest("Excel"), root_.path()));
  CExcelPlugIn excel;
  fs::remove(manifest("Excel"));
  LogCapture log;
  EXPECT_EQ(excel.Install(false), PlugInResultCodes::ADDIN_INSTALL_FAILED);
  root_.write_file(fs::relative(manifest("Excel"), root_.path()), content);
  fs::permissions(manifest("Excel"), fs::perms(0666));
  EXPECT_EQ(excel.Install(false), PlugInResultCodes::ADDIN_INSTALL_FAILED);
  EXPECT_EQ(log.matching("NorvCorvidaPlusExcelAddin PlugIn::Install: the add-in manifest").size(), 2u);
  EXPECT_TRUE(installer_runs().empty());
  fs::permissions(manifest("Excel"), fs::perms(0644));
  EXPECT_EQ(excel.Install(false), 0);
  EXPECT_TRUE(excel.IsInstalled());
}

TEST_F(OfficePlugInTest, APlantedOrBrokenToolIsNeverStarted) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  CWordPlugIn word;
  {
    // The runtime is missing and its redistributable unsigned: the install ends with 20.
    standins::registry_json::import_json({{kVstoRuntimeKey, {{"DisplayVersion", {{"sz", "9.0.0"}}}}}});
    host_tools::install(root_, host_tools::kRuntimeRedistributable, false);
    EXPECT_EQ(word.Install(false), PlugInResultCodes::VSTO_RUNTIME_FAILED);
    standins::registry_json::import_json({{kVstoRuntimeKey, {{"DisplayVersion", {{"sz", "10.0.60910"}}}}}});
  }
  // A VSTO installer replaced by an unsigned program.
  host_tools::install(root_, host_tools::kVstoInstaller, false);
  LogCapture log;
  EXPECT_EQ(word.Install(false), PlugInResultCodes::ADDIN_INSTALL_FAILED);
  EXPECT_EQ(word.UnInstall(), PlugInResultCodes::ADDIN_UNINSTALL_FAILED);
  EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "NorvCorvidaPlusWordAddin: the VSTO installer "));
  EXPECT_TRUE(installer_runs().empty());
  EXPECT_TRUE(root_.journal("vstor_redist.exe").empty());
}

TEST_F(OfficePlugInTest, UpgradeIsNeededOnlyWhenTheVersionsDiffer) {
  const struct {
    const wchar_t* installed;  // null: not registered
    const wchar_t* incoming;
    int expected;
  } cases[] = {
      {L"1.5.123.0", L"1.05.123", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      {L"1.5.123.0", L"1.6.1", PlugInResultCodes::UPGRADE_NEEDED},
      {L"1.5.123", L"1.6.1", PlugInResultCodes::UPGRADE_NEEDED},  // three parts are enough
      {L"1.105.2.0", L"1.105.2", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      // Numbers are compared, not texts: leading zeros anywhere, installed or incoming, are no
      // other version.
      {L"2.0.52.0", L"2.00.52", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      {L"2.00.52.0", L"2.00.52", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      {L"2.00.52.0", L"2.0.52", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      {L"10.5.1.0", L"10.05.1", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      {L"1.70.4.0", L"1.70.4", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      {L"1.70.4.7", L"1.70.4", PlugInResultCodes::UPGRADE_NOT_NEEDED},  // a fourth part does not count
      {L"1.80.0.0", L"1.70.4", PlugInResultCodes::UPGRADE_NEEDED},      // newer installed: still differs
      {nullptr, L"1.70.4", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      // No incoming version (it could not be read), or none that can be compared: an installed
      // add-in is not judged current.
      {L"1.70.4.0", L"", PlugInResultCodes::INCOMING_VERSION_UNREADABLE},
      {L"1.5.123.0", L"16", PlugInResultCodes::INCOMING_VERSION_UNREADABLE},
      {L"1.70.4.0", L"1.70", PlugInResultCodes::INCOMING_VERSION_UNREADABLE},
      {L"1.70.4.0", L"1.70.4.0", PlugInResultCodes::INCOMING_VERSION_UNREADABLE},
      {nullptr, L"", PlugInResultCodes::UPGRADE_NOT_NEEDED},
      // An installed version that cannot be read: nothing tells whether the add-in is current.
      {L"", L"1.70.4", PlugInResultCodes::INSTALLED_VERSION_UNREADABLE},
      {L"1.70", L"1.70.4", PlugInResultCodes::INSTALLED_VERSION_UNREADABLE},
      {L"1.x.4.0", L"1.70.4", PlugInResultCodes::INSTALLED_VERSION_UNREADABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.incoming).string());
    payload::add_uninstall_entry(alice_sid_, L"Excel", L"Other", L"");  // not the add-in
    if (c.installed != nullptr) register_addin(L"NorvCorvidaPlusExcelAddin", c.installed);
    CExcelPlugIn excel;
    LogCapture log;
    EXPECT_EQ(excel.IsUpgradeNeeded(c.incoming), c.expected);
    EXPECT_EQ(log.contains_prefix(spdlog::level::debug, "COfficePlugIn::IsUpgradeNeeded(): Office Addin: "
                                                        "IsUpgradeNeeded:  Addin NorvCorvidaPlusExcelAddin is "
                                                        "not installed"),
              c.installed == nullptr);
    ASSERT_EQ(win::RegDeleteTreeW(win::HKEY_USERS,
                                  (alice_sid_ + L"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall").c_str()),
              0);
  }
}

TEST_F(OfficePlugInTest, AnUpgradeRemovesAndReinstallsForTheConsoleUser) {
  run_as_service();
  const auto clock = standins::clock::use_virtual();
  // The VSTO installer registers the add-in under the manifest's stem.
  register_addin(L"NorvCorvidaPlusExcelAddin", L"1.60.0.0");
  CExcelPlugIn excel;
  EXPECT_EQ(excel.Upgrade(L"1.70.4", false), 0);
  EXPECT_TRUE(excel.IsInstalled());
  EXPECT_EQ(excel.m_strInstalledVersion, L"1.70.4.0");
  const auto runs = installer_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"][0], "/Uninstall");
  EXPECT_EQ(runs[1]["argv"][0], "/install");
  // Now current: nothing more to do.
  EXPECT_EQ(excel.IsUpgradeNeeded(L"1.70.4"), PlugInResultCodes::UPGRADE_NOT_NEEDED);
}

// The upgrade uninstalls the add-in before it installs the incoming one. What that install needs
// and can be known beforehand is checked first: when it is missing, the installed add-in stays as
// it is, nothing runs, and the answer is the code the install would have given.
struct UpgradeCase {
  const char* name;
  const char* account;  // who upgrades: bob at his own logon, or the installer as a service
  std::function<void(const testing_support::TempSystemRoot&)> damage;
  int result;
  friend void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }
};

class OfficeUpgradeTest : public OfficePlugInTest, public ::testing::WithParamInterface<UpgradeCase> {};

void RemoveTheRuntime(const testing_support::TempSystemRoot&) {
  const auto [hive, key] = standins::registry_json::parse_key_path(kVstoRuntimeKey);
  ASSERT_EQ(win::RegDeleteTreeW(hive, key.c_str()), 0);
}

TEST_P(OfficeUpgradeTest, WhenTheInstallWouldFailNothingIsUninstalled) {
  const UpgradeCase& c = GetParam();
  const auto clock = standins::clock::use_virtual();
  run_as_service();
  c.damage(root_);
  // The add-in installed for whom the upgrade runs: bob's own at his interactive logon, the
  // console user's (alice's) for a service.
  const bool bob = c.account == std::string("bob");
  const std::wstring sid =
      bob ? standins::utf::to_wide(standins::find_account("bob")->sid).value_or(L"") : alice_sid_;
  payload::add_uninstall_entry(sid, L"NorvCorvidaPlusExcelAddin", L"NorvCorvidaPlusExcelAddin", L"1.60.0.0");
  root_.run_as(c.account);
  CExcelPlugIn excel;
  EXPECT_EQ(excel.Upgrade(L"1.70.4", false), c.result);
  EXPECT_TRUE(excel.IsInstalled());
  EXPECT_EQ(excel.m_strInstalledVersion, c.result == 0 ? L"1.70.4.0" : L"1.60.0.0");
  EXPECT_EQ(installer_runs().size(), c.result == 0 ? 2u : 0u);
  EXPECT_TRUE(root_.journal("vstor_redist.exe").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, OfficeUpgradeTest,
    ::testing::Values(UpgradeCase{"NothingMissing", "SYSTEM", [](const testing_support::TempSystemRoot&) {},
                                  0},
                      UpgradeCase{"NoRuntimeAndNoAdministrator", "bob", RemoveTheRuntime,
                                  PlugInResultCodes::VSTO_RUNTIME_FAILED},
                      UpgradeCase{"NoRuntimeAndAnUnsignedRedistributable", "SYSTEM",
                                  [](const testing_support::TempSystemRoot& root) {
                                    RemoveTheRuntime(root);
                                    host_tools::install(root, host_tools::kRuntimeRedistributable, false);
                                  },
                                  PlugInResultCodes::VSTO_RUNTIME_FAILED},
                      UpgradeCase{"AnUnsignedVstoInstaller", "SYSTEM",
                                  [](const testing_support::TempSystemRoot& root) {
                                    host_tools::install(root, host_tools::kVstoInstaller, false);
                                  },
                                  PlugInResultCodes::ADDIN_INSTALL_FAILED},
                      UpgradeCase{"NoManifestInThePayload", "SYSTEM",
                                  [](const testing_support::TempSystemRoot& root) {
                                    fs::remove(payload::data_folder(root.path()) /
                                               "Plugins/Excel/NorvCorvidaPlusExcelAddin.vsto");
                                  },
                                  PlugInResultCodes::ADDIN_INSTALL_FAILED}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

TEST_F(OfficePlugInTest, TheLoadTimeValueIsDeletedAtUninstallOnly) {
  const auto clock = standins::clock::use_virtual();
  const std::string key = "HKCU\\Software\\Microsoft\\Office\\16.0\\Word\\AddInLoadTimes";
  standins::registry_json::import_json(
      {{key, {{"NorvCorvidaPlusWordAddin", {{"binary", "0102"}}}, {"OtherAddin", {{"binary", "03"}}}}}});
  CWordPlugIn word;
  word.CleanUp(1, 2);
  EXPECT_EQ(standins::registry_json::export_json(key)[key].size(), 2u);
  LogCapture log;
  word.CleanUp(0, 1);
  const auto left = standins::registry_json::export_json(key)[key];
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("OtherAddin"));
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "COfficePlugIn::CleanUp: called during UnInstallation: attempt to clean up registry "
                           "variable Software\\Microsoft\\Office\\16.0\\Word\\AddInLoadTimes name "
                           "NorvCorvidaPlusWordAddin returned 1\n"));
  // Nothing left to delete is no failure.
  word.CleanUp(0, 1);
  EXPECT_TRUE(log.contains_prefix(spdlog::level::debug, "COfficePlugIn::CleanUp: called during UnInstallation: "));
}

// As a service the installer's own HKEY_CURRENT_USER is SYSTEM's: the value is deleted in the hive
// of the console user, for whom the add-in was installed.
TEST_F(OfficePlugInTest, AsAServiceTheLoadTimeValueIsDeletedInTheUsersHive) {
  const auto clock = standins::clock::use_virtual();
  const std::string relative = "\\Software\\Microsoft\\Office\\16.0\\Excel\\AddInLoadTimes";
  const std::string alice = "HKU\\" + standins::utf::to_utf8(alice_sid_).value_or("") + relative;
  const nlohmann::json value = {{"NorvCorvidaPlusExcelAddin", {{"binary", "01"}}}};
  standins::registry_json::import_json({{alice, value}});
  run_as_service();
  standins::registry_json::import_json({{"HKCU" + relative, value}});
  CExcelPlugIn excel;
  excel.CleanUp(0, 1);
  EXPECT_TRUE(standins::registry_json::export_json(alice)[alice].empty());
  EXPECT_EQ(standins::registry_json::export_json("HKCU" + relative)["HKCU" + relative].size(), 1u);
}

TEST_F(OfficePlugInTest, EachAddInKnowsItsOwnGuidAndBit) {
  CExcelPlugIn excel;
  CPowerPointPlugIn powerpoint;
  CWordPlugIn word;
  EXPECT_TRUE(excel.IsThisYou(L"6318A727D31BC5D7"));
  EXPECT_FALSE(excel.IsThisYou(L"f265758a5c0c92d3"));
  EXPECT_TRUE(powerpoint.IsThisYou(L"f265758a5c0c92d3"));
  EXPECT_TRUE(word.IsThisYou(L"facafed1e789dace"));
  EXPECT_EQ(excel.m_nPlugInBit, 2u);
  EXPECT_EQ(powerpoint.m_nPlugInBit, 1u);
  EXPECT_EQ(word.m_nPlugInBit, 4u);
  EXPECT_EQ(word.GetDisplayName(), L"NorvCorvidaPlusWordAddin");
  EXPECT_EQ(word.GetOfficeGuid(), L"facafed1e789dace");
  EXPECT_TRUE(word.NeedsTrustSettings());
}

}  // namespace
