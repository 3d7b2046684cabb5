// The trust manager against the registry and the certmgr.exe stand-in of a fresh system root.

#include "plugin_installer/trust_vars.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "plugin_installer/payload_check.h"
#include "plugin_installer/qltu_utility.h"
#include "standins/clock.h"
#include "standins/faults.h"
#include "standins/registry_json.h"
#include "testing/installer_harness/host_tools.h"
#include "testing/log_capture.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace {

namespace fs = std::filesystem;
namespace host_tools = testing_support::host_tools;
namespace pki = testing_support::pki;
using testing_support::LogCapture;

constexpr const char* kPromptingLevel =
    "HKLM\\SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager\\PromptingLevel";
constexpr const char* kBackup = "HKLM\\Software\\Norrvale\\NorvCorvidaPlus\\TrustManager";
constexpr const char* kMaker = "HKLM\\Software\\Norrvale";

// How many records of `level` begin with `prefix`.
int count_prefix(const LogCapture& log, spdlog::level::level_enum level, const std::string& prefix) {
  int count = 0;
  // rfind with position 0 can match only at the start of the text, so a record that merely
  // contains the prefix further on is not counted.
  for (const auto& record : log.records())
    if (record.level == level && record.text.rfind(prefix, 0) == 0) ++count;
  return count;
}

// Gives the tests a registry and a payload under a temporary system root. Registry contents go in
// and out as plain name-to-text maps, so a whole key can be compared at once and an unexpected
// extra value fails the test.
class TrustVarMgrTest : public testing_support::SystemRootTest {
 protected:
  // The values of a key as {name: text}; empty when the key is missing.
  static std::map<std::string, std::string> values(const std::string& key) {
    std::map<std::string, std::string> out;
    // A missing key and a key without values both come back as an empty map, so an expectation of
    // emptiness does not tell them apart.
    try {
      const nlohmann::json exported = standins::registry_json::export_json(key);
      for (const auto& [name, value] : exported[key].items())
        out[name] = value["sz"].get<std::string>();
    } catch (const std::runtime_error&) {
    }
    return out;
  }
  static void set(const std::string& key, const std::map<std::string, std::string>& texts) {
    nlohmann::json values_json = nlohmann::json::object();
    // Each text is wrapped under "sz", the same shape that values() unwraps. An empty map imports
    // the key with no values.
    for (const auto& [name, text] : texts) values_json[name] = {{"sz", text}};
    standins::registry_json::import_json({{key, values_json}});
  }

  // Initialised, list built: what a run does before it imports.
  void prepare(CTrustVarMgr& manager) {
    // The list has to exist before the first save: on an empty list WriteTrustRegVariables would
    // save nothing and still mark the save as done.
    manager.Initialize();
    manager.InitializeTrustRegVariablesList();
  }

  // The payload's certmgr.exe and certificate (a fresh CA's).
  std::string install_certificate_tool(bool sign_tool = true) {
    host_tools::install(root_, host_tools::kCertificateManager, sign_tool);
    // Each call makes a new authority and overwrites the certificate file, so a name returned
    // earlier no longer matches the file on disk.
    const auto ca = pki::make_ca({.common_name = "Norrvale Add-in Root"});
    const auto file = testing_support::plugin_payload::data_folder(root_.path()) / "Plugins/NorvCorvidaPlus.cer";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << pki::certificate_der(ca.certificate_pem);
    // The returned name is the one stored() looks for: the certificate's thumbprint plus ".pem".
    return pki::thumbprint(ca.certificate_pem) + ".pem";
  }

  bool stored(const std::string& store, const std::string& name) const {
    return fs::exists(root_ / ".system/trust" / store / name);
  }
};

// The arguments 1, 0 skip the import and keep the save, so the registry part runs without a tool
// or certificate in place. The expected count of 5 is one record per zone.
TEST_F(TrustVarMgrTest, WithoutPromptingValuesNothingIsSavedAndTheRestoreChangesNothing) {
  CTrustVarMgr manager;
  prepare(manager);
  LogCapture log;
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(1, 0), 1u);
  EXPECT_EQ(count_prefix(log, spdlog::level::debug,
                      "CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_SAVE_AND_REPLACE: no previous values\n"),
            5);
  for (const auto& variable : manager.m_listTrustRegVariables) EXPECT_EQ(variable->m_bPreviousValue, 0u);
  EXPECT_TRUE(values(kBackup).empty());
  EXPECT_EQ(manager.RestoreUserOfficeEnv(), 1u);
  // Each zone has flag 0 and takes the deleting branch. The values were never there, so this also
  // pins that deleting an absent value is reported as 1.
  EXPECT_EQ(count_prefix(log, spdlog::level::debug,
                      "CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: DeleteRegistryValue returned 1\n"),
            5);
  EXPECT_TRUE(values(kPromptingLevel).empty());
}

// Two of the five zones start with a level, so the test covers both restore branches: a zone
// copied back from the backup and a zone deleted because it had none.
TEST_F(TrustVarMgrTest, LevelsAreSavedToAndRestoredFromTheMachineHive) {
  set(kPromptingLevel, {{"MyComputer", "Enabled"}, {"Internet", "AuthenticodeRequired"}});
  CTrustVarMgr manager;
  prepare(manager);
  manager.WriteTrustRegVariables();
  EXPECT_EQ(values(kBackup), (std::map<std::string, std::string>{{"MyComputer", "Enabled"},
                                                                  {"Internet", "AuthenticodeRequired"}}));
  // Meanwhile the levels change; a second save in the same process saves nothing.
  set(kPromptingLevel, {{"MyComputer", "Disabled"}, {"Internet", "Disabled"}, {"LocalIntranet", "Disabled"}});
  manager.WriteTrustRegVariables();
  EXPECT_EQ(values(kBackup)["MyComputer"], "Enabled");
  // LocalIntranet had no level at the save, so its flag is 0 and its new "Disabled" is deleted.
  // MyComputer has flag 1 and goes from "Disabled" back to the saved "Enabled".
  manager.RestoreUserOfficeEnv();
  // Saved zones come back, zones that had no level lose the one they got, the backup is emptied.
  EXPECT_EQ(values(kPromptingLevel), (std::map<std::string, std::string>{{"MyComputer", "Enabled"},
                                                                          {"Internet", "AuthenticodeRequired"}}));
  EXPECT_TRUE(values(kBackup).empty());
}

TEST_F(TrustVarMgrTest, AFailedBackupLeavesTheZoneAsItWas) {
  set(kPromptingLevel, {{"MyComputer", "Enabled"}, {"Internet", "AuthenticodeRequired"}});
  CTrustVarMgr manager;
  prepare(manager);
  {
    // The pattern covers the backup key and not the prompting-level key. The inner block limits
    // the fault to the save, so the restore below runs with working writes and its outcome depends
    // on the flags alone.
    const auto armed = standins::faults::arm(standins::faults::registry_write,
                                             {.match = "*\\NorvCorvidaPlus\\TrustManager"});
    manager.WriteTrustRegVariables();
  }
  // Flag 0 is the value here both for the two zones whose save failed and for the three that had
  // no level; only m_bSaveFailed separates them.
  for (const auto& variable : manager.m_listTrustRegVariables) EXPECT_EQ(variable->m_bPreviousValue, 0u);
  EXPECT_TRUE(values(kBackup).empty());
  manager.RestoreUserOfficeEnv();
  // If the restore went by m_bPreviousValue alone, both levels would have been deleted and this
  // map would be empty.
  EXPECT_EQ(values(kPromptingLevel), (std::map<std::string, std::string>{{"MyComputer", "Enabled"},
                                                                          {"Internet", "AuthenticodeRequired"}}));
}

TEST_F(TrustVarMgrTest, TheRestoreSwitchRestoresOnlyWhatTheBackupHolds) {
  set(kPromptingLevel, {{"MyComputer", "Disabled"}, {"Internet", "Disabled"}});
  {
    // A later process without backups changes nothing.
    CTrustVarMgr manager;
    prepare(manager);
    // The result is 1 although nothing was restored; it does not report whether a backup existed.
    EXPECT_EQ(manager.RestoreRegistryVariablesDirect(), 1u);
    EXPECT_EQ(values(kPromptingLevel),
              (std::map<std::string, std::string>{{"MyComputer", "Disabled"}, {"Internet", "Disabled"}}));
  }
  set(kBackup, {{"Internet", "AuthenticodeRequired"}});
  // This manager never saved anything, so its flags are all 0. Internet still comes back, which
  // shows that the direct restore goes by the backup key, while MyComputer has no backup and keeps
  // "Disabled".
  CTrustVarMgr manager;
  prepare(manager);
  manager.RestoreRegistryVariablesDirect();
  EXPECT_EQ(values(kPromptingLevel),
            (std::map<std::string, std::string>{{"MyComputer", "Disabled"}, {"Internet", "AuthenticodeRequired"}}));
  EXPECT_TRUE(values(kBackup).empty());
}

TEST_F(TrustVarMgrTest, TheCurrentMarkerSkipsTheImportAndEarlierOnesAreRemoved) {
  // The launch wait runs on the virtual clock, so it costs no real time.
  const auto clock = standins::clock::use_virtual();
  install_certificate_tool();
  // With a tool that always fails, the result shows which path was taken: 1 means the marker
  // skipped the import, 0 means the tool was started.
  root_.script("certmgr.exe", {{"exitCode", 1}});
  const struct {
    const char* marker;
    bool imported;
  } cases[] = {{"True", true}, {"TRUE", true}, {"true", true}, {"Yes", false}, {"", false}};
  // Counts runs over all the cases, because the journal keeps growing. A failed first store stops
  // the import, so "Yes" and the empty marker add one run each and the total ends at 2.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    set(kMaker, {{"NorvCorvidaCertificatesImported12", c.marker}});
    // A new manager per case shows that the decision comes from the registry marker and not from
    // state in the object.
    CTrustVarMgr manager;
    prepare(manager);
    EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 1), c.imported ? 1u : 0u);
    if (!c.imported) ++runs;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("certmgr.exe").size() == runs; }));
  }
  // Earlier markers with a text go, also when the import is skipped; an empty one stays.
  set(kMaker, {{"NorvCorvidaCertificatesImported", "True"},
               {"NorvCorvidaCertificatesImported5", ""},
               {"NorvCorvidaCertificatesImported11", "True"},
               {"NorvCorvidaCertificatesImported12", "no"}});
  CTrustVarMgr manager;
  prepare(manager);
  // Nothing is launched with both parts skipped, so the result is 1 even though the current marker
  // holds "no".
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(1, 1), 1u);
  // The marker with suffix 12 survives with its text "no", since the clean-up ends at 11 whatever
  // that marker holds.
  EXPECT_EQ(values(kMaker), (std::map<std::string, std::string>{{"NorvCorvidaCertificatesImported5", ""},
                                                                 {"NorvCorvidaCertificatesImported12", "no"}}));
  EXPECT_EQ(root_.journal("certmgr.exe").size(), runs);
}

TEST_F(TrustVarMgrTest, AToolStillRunningAfterTheWaitSkipsTheSecondRunAndTheMarker) {
  const auto clock = standins::clock::use_virtual();
  install_certificate_tool();
  // 259 is simply a nonzero result to the import: the first launch returns it, the
  // "trustedpublisher" launch is skipped, the marker is not written and the call returns 0.
  root_.script("certmgr.exe", {{"exitCode", 259}});
  CTrustVarMgr manager;
  prepare(manager);
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 0), 0u);
  // A journal of exactly one entry shows that the second store was never tried.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("certmgr.exe").size() == 1; }));
  EXPECT_EQ(values(kMaker).count("NorvCorvidaCertificatesImported12"), 0u);
}

TEST_F(TrustVarMgrTest, AnImportNeedsAnAdministratorAndPutsTheCertificateInBothStores) {
  const std::string certificate = install_certificate_tool();
  set(kMaker, {});
  {
    // Under this account the tool is started but fails on the first store, which leaves one
    // journal entry that the count further down includes.
    root_.run_as("bob");
    CTrustVarMgr manager;
    prepare(manager);
    EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 0), 0u);
    EXPECT_FALSE(stored("root", certificate));
    EXPECT_EQ(values(kMaker).count("NorvCorvidaCertificatesImported12"), 0u);
  }
  root_.run_as("alice");
  CTrustVarMgr manager;
  prepare(manager);
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 0), 1u);
  EXPECT_TRUE(stored("root", certificate));
  EXPECT_TRUE(stored("trustedpublisher", certificate));
  EXPECT_EQ(values(kMaker)["NorvCorvidaCertificatesImported12"], "True");
  const auto runs = root_.journal("certmgr.exe");
  // One run from the failed attempt, which stopped after "root", plus two from the successful one.
  // Index 2 is therefore the last run, for the second store.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2]["argv"].back(), "trustedpublisher");
  // Imported: the next call runs nothing.
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 0), 1u);
  EXPECT_EQ(root_.journal("certmgr.exe").size(), 3u);
}

// The tool is checked once and run twice (one run per certificate store): both runs start the
// file that was checked, never what the path names later.
TEST_F(TrustVarMgrTest, BothRunsStartTheToolThatWasChecked) {
  set(kMaker, {});
  const std::string certificate = install_certificate_tool();
  const fs::path plugins = testing_support::plugin_payload::data_folder(root_.path()) / "Plugins";
  const fs::path ran = root_ / "another program ran";
  // Right after the check, the tool is moved aside and another program takes its name.
  payload_check_testing::SetAfterPayloadCheck([&](const std::string& path) {
    // The hook can be called for other checked files such as the certificate; only the tool is to
    // be swapped.
    if (fs::path(path).filename() != "certmgr.exe") return;
    fs::create_directories(plugins / "64/aside");
    fs::rename(path, plugins / "64/aside/certmgr.exe");
    // The substitute leaves a file behind when it runs, so the absence of that file later proves
    // that it was never started.
    const fs::path other =
        root_.write_file(fs::relative(path, root_.path()), "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    // The substitute is made executable so that it could really start. Otherwise a missing trace
    // might only mean that the launch had failed.
    fs::permissions(other, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  });
  CTrustVarMgr manager;
  prepare(manager);
  const std::uint32_t result = manager.ImportCertificatesAndSetTrustVars(0, 0);
  // The hook holds references to locals of this test, so it is removed before they go out of
  // scope, and before an assertion can leave the test early.
  payload_check_testing::SetAfterPayloadCheck(nullptr);
  EXPECT_EQ(result, 1u);
  EXPECT_FALSE(fs::exists(ran));
  const auto runs = root_.journal("certmgr.exe");
  // Both entries come from the tool that was moved aside, although its old path named the
  // substitute by the time of the first launch.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"].back(), "root");
  EXPECT_EQ(runs[1]["argv"].back(), "trustedpublisher");
  EXPECT_TRUE(stored("root", certificate));
  EXPECT_TRUE(stored("trustedpublisher", certificate));
  EXPECT_EQ(values(kMaker)["NorvCorvidaCertificatesImported12"], "True");
}

TEST_F(TrustVarMgrTest, APlantedToolOrCertificateImportsNothing) {
  set(kMaker, {});
  // The first call is refused because of the tool, and the certificate is then not looked at, so
  // it adds a single refusal.
  install_certificate_tool(false);  // unsigned
  CTrustVarMgr manager;
  prepare(manager);
  LogCapture log;
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 0), 0u);
  install_certificate_tool();
  // Now the tool passes and the certificate is what fails: write permission for the group is
  // enough to have it refused.
  fs::permissions(testing_support::plugin_payload::data_folder(root_.path()) / "Plugins/NorvCorvidaPlus.cer",
                  fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(manager.ImportCertificatesAndSetTrustVars(0, 0), 0u);
  // One refusal per call, the tool's and then the certificate's. The empty journal below shows
  // that both came before any launch.
  EXPECT_EQ(count_prefix(log, spdlog::level::err, "Payload check: refused "), 2);
  EXPECT_TRUE(root_.journal("certmgr.exe").empty());
  EXPECT_EQ(values(kMaker).count("NorvCorvidaCertificatesImported12"), 0u);
}

}  // namespace
