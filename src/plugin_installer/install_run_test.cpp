// Whole plug-in installer runs against the fixture machine: a command line and the machine's
// state in, the 32-bit result, the files, the registry, the tool journal and the reports that
// reached the updater-service stand-in through the router, the updater proxy and the pipe out.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "plugin_installer/install_notifier.h"
#include "plugin_installer/install_run_test_support.h"
#include "standins/faults.h"
#include "standins/registry_json.h"
#include "testing/waits.h"
#include "testing/without_proc.h"

namespace plugin_installer_testing {
namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;
using installer::machine;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

constexpr int kInstall = 2;  // PluginOperation
constexpr int kUpdate = 3;

class WholeRunTest;

struct run_case {
  const char* name;
  std::wstring command_line;
  std::function<machine()> state;
  run_settings settings;
  int result;
  // The operation of the final report; -1: no report at all.
  int final_operation;
  std::function<void(WholeRunTest&)> check;
  // A glob of folders whose deletion fails during the run (fault point file.delete).
  const char* failing_delete = nullptr;
  nlohmann::json scripts = nlohmann::json::object();  // tool -> standin-tool script

  friend void PrintTo(const run_case& c, std::ostream* out) { *out << c.name; }
};

class WholeRunTest : public InstallRunTest, public ::testing::WithParamInterface<run_case> {
 public:
  using InstallRunTest::count_records;
  using InstallRunTest::first_record;
  const testing_support::LogCapture& log() const { return *log_; }
  const testing_support::TempSystemRoot& root() const { return root_; }
  // Waits until `tool` has journaled `count` runs (a tool left running by a virtual-clock poll
  // still finishes on its own).
  std::vector<nlohmann::json> wait_for_runs(const std::string& tool, std::size_t count) const {
    testing_support::WaitUntil([&] { return root_.journal(tool).size() >= count; });
    return root_.journal(tool);
  }
  // One certificate import ran certmgr: once per store, or once when the virtual clock's poll
  // gave up on the first run (the second store is then skipped).
  bool imported_once() const {
    const auto runs = wait_for_runs("certmgr.exe", 1).size();
    return runs == 1 || runs == 2;
  }
};

// States used by several cases.
machine with_runtime_and_marker() {
  machine m;
  m.runtime_installed = true;
  m.certificate_marker = true;
  return m;
}

std::wstring Install(const std::string& guids) {
  return L"/priv-non-admin/i " + std::wstring(guids.begin(), guids.end());
}

constexpr const char* kBackupKey = "HKLM\\Software\\Norrvale\\NorvCorvidaPlus\\TrustManager";
constexpr const char* kPromptingKey = "HKLM\\SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager\\PromptingLevel";

std::string registry_text(const std::string& key, const std::string& value) {
  try {
    const auto exported = standins::registry_json::export_json(key);
    return exported[key].value(value, nlohmann::json::object()).value("sz", std::string());
  } catch (const std::runtime_error&) {
    return {};
  }
}

const run_case kCases[] = {
    {"NoMarker", L"/i 18f4ca02ad3f3a1b", [] { return machine{}; }, {}, -1, -1,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(err, "----- CQuilletLibApp: InstallPlugIns: invalid privilege marker\n"));
       EXPECT_FALSE(fs::exists(payload::cep_extension_folder(t.root().path())));
     }},
    {"MarkerWithoutParameters", L"/priv-non-admin", [] { return machine{}; }, {}, -1, -1,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(err, "----- CQuilletLibApp: InstallPlugIns: invalid privilege marker\n"));
       EXPECT_EQ(t.first_record("CQuilletLibApp::PreparePlugInInstall()"), -1);
     }},
    {"RestoreTrustedVariables", L"/priv-non-admin/r",
     [] {
       machine m;
       m.prompting_levels = {{"Internet", "Disabled"}};
       m.registry[kBackupKey] = {{"Internet", {{"sz", "AuthenticodeRequired"}}}};
       return m;
     },
     {}, 0, kInstall,
     [](WholeRunTest&) {
       EXPECT_EQ(registry_text(kPromptingKey, "Internet"), "AuthenticodeRequired");
       EXPECT_EQ(registry_text(kBackupKey, "Internet"), "");
     }},
    {"NotificationTest", L"/priv-non-admin/test1", [] { return machine{}; }, {}, 0, kInstall,
     [](WholeRunTest& t) { EXPECT_NE(t.first_record("CQuilletLibApp::TestNotification()"), -1); }},
    {"UnknownSwitch", L"/priv-non-admin/x", [] { return machine{}; }, {}, 2, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(
           err, "CQuilletLibApp::PreparePlugInInstall: command line parameters either invalid or missing\n"));
     }},
    {"NoSixteenCharacterToken", L"/priv-non-admin/i 0123", [] { return machine{}; }, {}, 2, kInstall,
     [](WholeRunTest& t) { EXPECT_EQ(t.first_record("CQuilletLibApp::LoadPlugInSet()"), -1); }},
    {"GuidNobodyAnswers", Install("0000000000000000"), [] { return machine{}; }, {}, 0x2107, kInstall,
     [](WholeRunTest& t) {
       EXPECT_FALSE(fs::exists(payload::cep_extension_folder(t.root().path())));
       EXPECT_EQ(t.first_record("ProcessPlugIn(): Plug-in Install result"), -1);
     }},
    {"CepExtension", Install("18f4ca02ad3f3a1b"), [] { return machine{}; }, {}, 0x2000, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(fs::exists(payload::cep_extension_folder(t.root().path()) / "CSXS/manifest.xml"));
     }},
    {"IllustratorOf2022Only", Install("5c018ceeb4979712"),
     [] {
       machine m;
       m.illustrator_years = {2022};
       return m;
     },
     {}, 0x2000, kInstall,
     [](WholeRunTest& t) {
       const auto& r = t.root().path();
       EXPECT_TRUE(fs::exists(payload::cep_extension_folder(r) / "CSXS/manifest.xml"));
       EXPECT_TRUE(fs::exists(payload::illustrator_plugin_file(r, 2022)));
       EXPECT_FALSE(fs::exists(payload::illustrator_plugin_file(r, 2021).parent_path()));
     }},
    {"Lightroom", Install("d53155da84dfb749"),
     [] {
       machine m;
       m.lightroom_variants = {1};
       return m;
     },
     {}, 0x2000, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(fs::exists(payload::lightroom_plugin_folder(t.root().path(), 1) / "Info.lua"));
       // Lightroom needs no trust settings: nothing is imported.
       EXPECT_EQ(t.first_record("CQuilletLibApp::PreparePlugInInstall: import certificates"), -1);
     }},
    // The real clock: the result depends on the redistributable's exit code. The certificate
    // counts as imported already, which keeps certmgr (and its two polled runs) out.
    {"ImportAndInstallWithTheRuntimeMissing", L"/priv-non-admin/ic 6318a727d31bc5d7",
     [] {
       machine m;
       m.certificate_marker = true;
       return m;
     },
     {.identity = "SYSTEM", .real_clock = true}, 0, kInstall,
     [](WholeRunTest& t) {
       EXPECT_EQ(t.root().journal("vstor_redist.exe").size(), 1u);
       EXPECT_TRUE(installer::addin_registered("Excel"));
     }},
    {"ImportAndInstallWithTheRuntimePresent", L"/priv-non-admin/ic 6318a727d31bc5d7", with_runtime_and_marker,
     {.identity = "SYSTEM"}, 0x2000, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.root().journal("vstor_redist.exe").empty());
       EXPECT_TRUE(installer::addin_registered("Excel"));
     }},
    {"FirstOfTwoInstallsFails", Install("6318a727d31bc5d7 facafed1e789dace"), with_runtime_and_marker,
     // Without its manifest, the VSTO installer fails the Excel add-in's install.
     {.identity = "SYSTEM",
      .arrange = [](const testing_support::TempSystemRoot& root) {
        fs::remove(payload::data_folder(root.path()) / "Plugins/Excel/NorvCorvidaPlusExcelAddin.vsto");
      }},
     0x2017, kInstall,
     [](WholeRunTest& t) {
       EXPECT_FALSE(installer::addin_registered("Excel"));
       EXPECT_TRUE(installer::addin_registered("Word"));  // every GUID is processed
       EXPECT_TRUE(t.log().contains(err, "CQuilletLibApp::PreparePlugInInstall: ProcessPlugIn returned 23\n"));
     }},
    {"QueryInstalled", L"/priv-non-admin/q",
     [] {
       machine m;
       m.adobe_installed = "1.70.4.0";
       m.addins = {{"Excel", "1.70.4.0"}};
       return m;
     },
     {}, 10, kInstall, nullptr},
    {"QueryUpgradeNeeded", L"/priv-non-admin/qnu",
     [] {
       machine m;
       m.adobe_installed = "1.60.0.0";
       m.addins = {{"Excel", "1.70.4.0"}};
       return m;
     },
     {}, 8, kInstall, nullptr},
    {"UpgradeWithEverythingCurrent", L"/priv-non-admin/p",
     [] {
       machine m = with_runtime_and_marker();
       m.adobe_installed = "1.70.4.0";
       m.addins = {{"Excel", "1.70.4.0"}, {"Word", "1.70.4.0"}};
       return m;
     },
     {}, 261, kUpdate,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(err, "CQuilletLibApp::PreparePlugInInstall: upgrade error: result = 261\n"));
       EXPECT_TRUE(t.root().journal("vstoinstaller.exe").empty());
     }},
    {"UninstallAllAfterAFailedDeletion", L"/priv-non-admin/au",
     [] {
       machine m;
       m.adobe_installed = "1.70.4.0";
       return m;
     },
     {}, 0, kInstall,
     [](WholeRunTest& t) {
       // The extension was set aside whole before a file in it could not be deleted: its name
       // holds no broken extension that a later install would take for an installed one, and the
       // uninstall succeeded; what is left under the private name goes in a later run.
       EXPECT_TRUE(t.log().contains(debug, "ProcessPlugIn(): Plug-in UnInstall result = 0\n"));
       EXPECT_FALSE(fs::exists(fs::symlink_status(payload::cep_extension_folder(t.root().path()))));
     },
     "*/CSXS/manifest.xml"},
    {"ImportCertificatesWithTheRuntimePresent", L"/priv-non-admin/c", with_runtime_and_marker, {}, 0x4000, kInstall,
     [](WholeRunTest& t) { EXPECT_TRUE(t.root().journal("certmgr.exe").empty()); }},
    {"ImportCertificatesWhenCertmgrFails", L"/priv-non-admin/c",
     [] {
       machine m;
       m.runtime_installed = true;
       return m;
     },
     {}, 0x4019, kInstall, [](WholeRunTest& t) { EXPECT_EQ(t.wait_for_runs("certmgr.exe", 1).size(), 1u); }, nullptr,
     {{"certmgr.exe", {{"exitCode", 1}}}}},
    {"OtherAccountsWithAnOldAddIn", L"/priv-non-admin/k",
     [] {
       machine m = with_runtime_and_marker();
       m.addins = {{"Excel", "2.00.51.0"}};
       return m;
     },
     {.identity = "SYSTEM"}, 261, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(
           debug, "IsSecondaryAcctUpgradeNeeded:plug-in versions: installed = 2.0.51, incoming = 2.00.52\n"));
       EXPECT_NE(t.first_record("CQuilletLibApp::PreparePlugInInstall: processing request to upgrade all plug-ins: "
                                "actionCode = 7"),
                 -1);
       EXPECT_EQ(t.root().journal("vstoinstaller.exe").size(), 2u);  // uninstall, install
     }},
    {"OtherAccountsWithACurrentAddIn", L"/priv-non-admin/k",
     [] {
       machine m = with_runtime_and_marker();
       m.addins = {{"Excel", "2.00.52.0"}};
       return m;
     },
     {.identity = "SYSTEM"}, 0, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(
           debug, "CQuilletLibApp::PreparePlugInInstall: no upgrade needed for Adobe on other user accounts\n"));
       EXPECT_TRUE(t.root().journal("vstoinstaller.exe").empty());
     }},
    {"SilentUpdateWithoutAdministratorStanding", L"/priv-non-admin/su",
     [] {
       machine m = with_runtime_and_marker();
       m.adobe_installed = "1.60.0.0";
       m.addins = {{"Excel", "1.60.0.0"}, {"Word", "1.70.4.0"}};
       return m;
     },
     {.identity = "SYSTEM"}, 2, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(
           debug, "Plug-in upgrade: skipping the upgrade of the Adobe plugin, admin priv level flag is 0\n"));
       EXPECT_TRUE(fs::exists(payload::cep_extension_folder(t.root().path())));  // left as it was
       EXPECT_EQ(t.root().journal("vstoinstaller.exe").size(), 2u);              // Excel only
     }},
    {"AdministratorWordWhileUnelevated", L"/priv-non-admin/priv-admin/q", [] { return machine{}; },
     {.identity = "bob"}, 261, kUpdate,
     [](WholeRunTest& t) {
       EXPECT_NE(t.first_record("----- CQuilletLibApp: InstallPlugIns: priv-admin ignored"), -1);
       EXPECT_TRUE(t.log().contains(debug, "----- CQuilletLibApp: InstallPlugIns: m_bAdminPriv = 0\n"));
       // No early import: the first import comes with the upgrade, after the switch was read.
       EXPECT_GT(t.first_record("CQuilletLibApp::PreparePlugInInstall: import certificates"),
                 t.first_record("CCommandSet::ProcessCommandSet()"));
     }},
    {"AdministratorWordWhileElevated", L"/priv-non-admin/priv-admin/q", with_runtime_and_marker, {}, 261, kUpdate,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(debug, "----- CQuilletLibApp: InstallPlugIns: m_bAdminPriv = 1\n"));
       const int import = t.first_record("CQuilletLibApp::PreparePlugInInstall: import certificates");
       EXPECT_NE(import, -1);
       EXPECT_LT(import, t.first_record("CCommandSet::ProcessCommandSet()"));
     }},
    {"ForcedInstall", Install("6318a727d31bc5d7"),
     [] {
       machine m;
       m.runtime_installed = true;
       m.forced_installs = {"6318a727d31bc5d7"};
       return m;
     },
     {}, 0x2000, kInstall,
     [](WholeRunTest& t) {
       EXPECT_TRUE(t.log().contains(
           debug, "ProcessPlugIn(): Plug-in ***FORCED*** Install result = 0, guid = 6318a727d31bc5d7\n"));
       EXPECT_TRUE(t.root().journal("vstoinstaller.exe").empty());
       EXPECT_FALSE(installer::addin_registered("Excel"));
       EXPECT_EQ(t.count_records("CQuilletLibApp::PreparePlugInInstall: ImportCertificatesAndSetTrustVars returned"), 1);
       EXPECT_TRUE(t.imported_once());  // still imported first
     }},
    {"CertificatesOncePerRunBeforeTheFirstThatNeedsTrust", Install("d53155da84dfb749 6318a727d31bc5d7 facafed1e789dace"),
     [] {
       machine m;
       m.runtime_installed = true;
       m.lightroom_variants = {1};
       return m;
     },
     {.identity = "SYSTEM"}, 0x2000, kInstall,
     [](WholeRunTest& t) {
       EXPECT_EQ(t.count_records("CQuilletLibApp::PreparePlugInInstall: ImportCertificatesAndSetTrustVars returned"), 1);
       const int import = t.first_record("CQuilletLibApp::PreparePlugInInstall: import certificates");
       EXPECT_GT(import, t.first_record("CLightRoomPlugIn::Install"));
       EXPECT_LT(import, t.first_record("COfficePlugIn::Install()"));
       EXPECT_TRUE(t.imported_once());
       EXPECT_TRUE(installer::addin_registered("Excel"));
       EXPECT_TRUE(installer::addin_registered("Word"));
     }},
};

TEST_P(WholeRunTest, ResultFilesRegistryToolsAndReports) {
  const run_case& c = GetParam();
  for (const auto& [tool, script] : c.scripts.items()) root_.script(tool, script);
  std::optional<standins::faults::armed> fault;
  if (c.failing_delete != nullptr) fault.emplace(standins::faults::arm(standins::faults::file_delete, {.match = c.failing_delete}));
  EXPECT_EQ(run(c.state(), c.command_line, c.settings), c.result);
  fault.reset();
  if (c.final_operation < 0) {
    EXPECT_TRUE(reports_.empty());
  } else {
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back(), final_report(c.final_operation));
    for (std::size_t i = 0; i + 1 < reports_.size(); ++i) EXPECT_NE(reports_[i].status, 3) << "report " << i;
  }
  if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Runs, WholeRunTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<run_case>& info) { return std::string(info.param.name); });

// A run as SYSTEM where /proc is missing (a container or a mount namespace without it): the
// certificate tool, the .aip and the VSTO installer are all used through the descriptors the
// payload check opened, which need no /proc, so the import and both installs succeed.
TEST_F(InstallRunTest, ImportAndInstallWithoutProc) {
  machine state;
  state.runtime_installed = true;
  state.illustrator_years = {2022};
  int result = -1;
  const auto refused = testing_support::RunWithoutProc([&] {
    result = run(state, L"/priv-non-admin/ic 5c018ceeb4979712 6318a727d31bc5d7",
                 {.identity = "SYSTEM",
                  .real_clock = true,
                  .destination = installer::reports_to::recording_endpoint});
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_EQ(result, 0x2000);
  EXPECT_EQ(root_.journal("certmgr.exe").size(), 2u);  // the trusted roots, the trusted publishers
  EXPECT_EQ(root_.read_file(fs::relative(payload::illustrator_plugin_file(root_.path(), 2022), root_.path())),
            "aip payload");
  EXPECT_TRUE(installer::addin_registered("Excel"));
  EXPECT_TRUE(log_->matching("ERROR case dwError").empty());
}

// "/i" alone: the command set's out-of-range error leaves the run at once, without the clean-up
// or the final report; the program's entry turns it into its exception code.
TEST_F(InstallRunTest, InstallSwitchWithoutRoomForAGuidThrows) {
  installer::prepare_machine(root_, {});
  const auto clock = standins::clock::use_virtual();
  installer::installer_framework framework({.destination = installer::reports_to::recording_endpoint});
  CTrustVarMgr trust;
  CQuilletLibApp app(trust);
  testing_support::LogCapture log;
  EXPECT_THROW(RunInstallPlugIns(app, L"/priv-non-admin/i"), std::out_of_range);
  EXPECT_NE(InstallNotifier::instance(), nullptr);  // left until the process ends
  InstallNotifier::destroy();
  EXPECT_TRUE(log.matching("CleanUpTrustedRegVars").empty());
  EXPECT_TRUE(framework.recorder()->reports().empty());
}

// The install function as the program calls it: the process-wide application object and trust
// manager, the notifier made for the run and gone after it. (The only test of this binary that
// uses the process-wide objects: a process makes one run.)
TEST_F(InstallRunTest, TheInstallFunctionRunsTheProcessWideApplication) {
  installer::prepare_machine(root_, {.host_tools = false});
  const auto clock = standins::clock::use_virtual();
  installer::installer_framework framework({.destination = installer::reports_to::recording_endpoint});
  EXPECT_EQ(InstallPlugIns(L"/priv-non-admin/q"), 0);
  EXPECT_EQ(InstallNotifier::instance(), nullptr);
  EXPECT_EQ(TheQuilletLibApp().m_CommandSet.m_bCheckForAddins, 1);
  EXPECT_EQ(TheQuilletLibApp().m_nResult, 0);
  ASSERT_EQ(framework.recorder()->reports().size(), 1u);
  EXPECT_EQ(framework.recorder()->reports()[0], final_report(2));
}

}  // namespace
}  // namespace plugin_installer_testing
