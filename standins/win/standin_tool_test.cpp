// The multi-call tool as the tests of later components use it: started under a file name, it
// journals the run, follows the root's script for that name (its case chosen by the arguments),
// changes the registry and files as the account it runs as, and ends with the scripted code.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_test_support.h"
#include "standins/registry_json.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_system_root.h"
#include "win/synch.h"

namespace {

using standins::testing::run_to_end;
namespace pki = testing_support::pki;

class StandinTool : public testing_support::SystemRootTest {
 protected:
  // Whether `key_path` exists for the calling thread's account.
  static bool key_exists(const std::string& key_path) {
    try {
      standins::registry_json::export_json(key_path);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
};

TEST_F(StandinTool, TheFileNameChoosesTheScriptAndTheArgumentsItsCase) {
  // The copy's name has capitals: its personality, journal name and script are the lower-cased name.
  const auto tool = root_.install_tool("Program Files/Norrvale/Depot_Setup.EXE");
  root_.script("depot_setup.exe", {{"exitCode", 0},
                                   {"cases",
                                    {{{"argsContain", "/uninstall"}, {"exitCode", 5}},
                                     {{"argsContain", "/u"}, {"exitCode", "0x80070490"}},
                                     {{"argsContain", "quiet mode"}, {"exitCode", 3010}}}}});
  struct Case {
    std::vector<std::string> arguments;
    win::DWORD expected;
  } cases[] = {
      {{"/install", "a.msi"}, 0},
      {{"/uninstall", "a.msi"}, 5},  // the first matching case wins, though "/u" also occurs
      {{"/u"}, 0x80070490u},
      {{"quiet", "mode"}, 3010},  // the arguments are matched as one text joined by blanks
      {{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(run_to_end(tool, c.arguments), c.expected);
  }

  const auto journal = root_.journal("depot_setup.exe");
  ASSERT_EQ(journal.size(), std::size(cases));
  for (std::size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i]["argv"], nlohmann::json(cases[i].arguments));
    EXPECT_EQ(journal[i]["identity"], "alice");
    EXPECT_EQ(journal[i]["session"], 1);
    EXPECT_GT(journal[i]["pid"].get<int>(), 0);
    EXPECT_FALSE(journal[i]["cwd"].get<std::string>().empty());
  }
}

TEST_F(StandinTool, EffectsChangeTheRegistryAndFilesAsTheToolsAccount) {
  root_.run_as("bob");
  const auto tool = root_.install_tool("Windows/System32/norvtest_helper.exe");
  root_.script("norvtest_helper.exe", nlohmann::json::parse(R"({
    "effects": [
      {"reg_set": {"key": "HKCU\\Software\\Norrvale\\${stem}", "name": "Owner",
                   "value": {"sz": "${identity.sid}"}}},
      {"reg_set": {"key": "HKCU\\Software\\Norrvale\\${stem}\\Sub", "name": "Mode",
                   "value": {"dword": 7}}},
      {"file_write": {"path": "C:\\ProgramData\\Norrvale\\${stem}.txt", "text": "${arg3}"}}],
    "cases": [{"argsContain": "/remove", "effects": [
      {"reg_delete_value": {"key": "HKCU\\Software\\Norrvale\\${stem}", "name": "Owner"}},
      {"reg_delete_tree": {"key": "HKCU\\Software\\Norrvale\\${stem}\\Sub"}},
      {"file_delete": {"path": "C:\\ProgramData\\Norrvale\\${stem}.txt"}}]}]})"));

  // ${stem} is taken from the first argument that is not a switch, given as Windows text.
  ASSERT_EQ(run_to_end(tool, {"/install", "C:\\Users\\bob\\Addin.vsto", "written by bob"}), 0u);
  const auto written = standins::registry_json::export_json("HKCU\\Software\\Norrvale\\Addin");
  EXPECT_EQ(written["HKCU\\Software\\Norrvale\\Addin"]["Owner"], nlohmann::json({{"sz", "S-1-5-21-1000-1000-1000-1002"}}))
      << written.dump();
  EXPECT_EQ(written["HKCU\\Software\\Norrvale\\Addin\\Sub"]["Mode"], nlohmann::json({{"dword", 7}}))
      << written.dump();
  EXPECT_EQ(root_.read_file("ProgramData/Norrvale/Addin.txt"), "written by bob");

  // The tool wrote bob's HKCU, not alice's.
  root_.run_as("alice");
  EXPECT_FALSE(key_exists("HKCU\\Software\\Norrvale\\Addin"));
  root_.run_as("bob");

  ASSERT_EQ(run_to_end(tool, {"/remove", "Addin.vsto"}), 0u);
  const auto left = standins::registry_json::export_json("HKCU\\Software\\Norrvale\\Addin");
  EXPECT_EQ(left, nlohmann::json({{"HKCU\\Software\\Norrvale\\Addin", nlohmann::json::object()}}));
  EXPECT_FALSE(std::filesystem::exists(root_ / "ProgramData/Norrvale/Addin.txt"));
}

TEST_F(StandinTool, TrustAddPutsTheCertificateInTheMachineStoreOnlyWhenElevated) {
  const auto ca = pki::make_ca({.common_name = "Tool CA"});
  root_.write_file("Users/Public/ca.cer", pki::certificate_der(ca.certificate_pem));
  const auto tool = root_.install_tool("Program Files/Norrvale/Plugins/64/certmgr.exe");
  root_.script("certmgr.exe", nlohmann::json::parse(R"({
    "effects": [{"trust_add": {"store": "${arg6}", "path": "${arg2}"}}]})"));
  const std::vector<std::string> arguments = {"-add", "C:\\Users\\Public\\ca.cer", "-s", "-r", "localMachine",
                                              "root"};
  const auto stored = root_ / ".system/trust/root" / (pki::thumbprint(ca.certificate_pem) + ".pem");

  root_.run_as("bob");
  EXPECT_EQ(run_to_end(tool, arguments), 1u);
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_NE(root_.journal("certmgr.exe").back()["note"].get<std::string>().find("elevation"), std::string::npos);

  root_.run_as("alice");  // an administrator
  EXPECT_EQ(run_to_end(tool, arguments), 0u);
  EXPECT_EQ(root_.read_file(".system/trust/root/" + stored.filename().string()), ca.certificate_pem);

  auto escaping = arguments;
  escaping.back() = "../root";
  EXPECT_EQ(run_to_end(tool, escaping), 1u);  // a store is a plain name, never a path
}

TEST_F(StandinTool, AFailedEffectIsNotedEndsWithOneAndTheOthersStillRun) {
  root_.run_as("bob");  // a standard user may not write HKLM
  const auto tool = root_.install_tool("Windows/System32/norvtest_helper.exe");
  root_.script("norvtest_helper.exe", nlohmann::json::parse(R"({
    "exitCode": 3010,
    "effects": [
      {"reg_set": {"key": "HKLM\\SOFTWARE\\Norrvale", "name": "X", "value": {"dword": 1}}},
      {"file_write": {"path": "C:\\ProgramData\\after.txt", "text": "still written"}}]})"));
  EXPECT_EQ(run_to_end(tool, {}), 1u);
  EXPECT_EQ(root_.read_file("ProgramData/after.txt"), "still written");
  root_.run_as("SYSTEM");
  EXPECT_FALSE(key_exists("HKLM\\SOFTWARE\\Norrvale"));

  const auto journal = root_.journal("norvtest_helper.exe");
  ASSERT_EQ(journal.size(), 2u);  // the run, then its note
  EXPECT_EQ(journal[1]["pid"], journal[0]["pid"]);
  EXPECT_NE(journal[1]["note"].get<std::string>().find("effect failed"), std::string::npos) << journal[1].dump();

  // A script that is not JSON, an unknown effect and an exit code that is no 32-bit code: each run
  // ends with 1 and a note, never with a code the script did not mean.
  const char* broken[] = {R"({"exitCode": 3010, )", R"({"effects": [{"format_disk": {}}]})",
                          R"({"exitCode": "0x1FFFFFFFF"})"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    root_.write_file(".system/scripts/norvtest_helper.exe.json", text);
    const auto before = root_.journal("norvtest_helper.exe").size();
    EXPECT_EQ(run_to_end(tool, {}), 1u);
    const auto after = root_.journal("norvtest_helper.exe");
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_TRUE(after.back().contains("note"));
  }
}

TEST_F(StandinTool, WaitEventEndsTheToolWhenTheFamilysEventIsSet) {
  const auto tool = root_.install_tool("Program Files/Norrvale/Dornavel.exe");
  root_.script("dornavel.exe", nlohmann::json::parse(R"({
    "exitCode": 0,
    "cases": [{"argsContain": "--quick", "effects": [{"wait_event": {"name": "Global\\fam_shutdown", "timeoutMs": 0}}]}],
    "effects": [{"wait_event": {"name": "Global\\fam_shutdown"}}]})"));
  // Nobody sets the event: a bounded wait fails the effect.
  EXPECT_EQ(run_to_end(tool, {"--quick"}), 1u);

  const win::HANDLE shutdown = win::CreateEventW(nullptr, win::FALSE, win::FALSE, L"Global\\fam_shutdown");
  ASSERT_NE(shutdown, nullptr);
  standins::testing::started_child child;
  ASSERT_TRUE(standins::spawn(tool, {}, {}, &child.info));
  EXPECT_EQ(win::WaitForSingleObject(child.info.hProcess, 100), win::WAIT_TIMEOUT);  // still waiting
  ASSERT_TRUE(win::SetEvent(shutdown));
  EXPECT_EQ(child.exit_code(), 0u);
  win::CloseHandle(shutdown);
}

}  // namespace

namespace {

// The host tools' own behaviour, without a script.
TEST_F(StandinTool, HostToolsChangeTheMachineAsTheRealToolsWould) {
  const auto installer = root_.install_tool("Tools/VSTOInstaller.exe");
  root_.write_file("Users/Public/Word/WordAddin.vsto",
                   "<asmv1:assembly><assemblyIdentity name=\"WordAddin.vsto\" version=\"1.5.123.0\" "
                   "publicKeyToken=\"0\" /></asmv1:assembly>");
  root_.write_file("Users/Public/Excel/ExcelAddin.vsto", "<assembly/>");
  const std::string entry = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  // As alice: install, the version of a manifest without one, a missing manifest, uninstall.
  EXPECT_EQ(run_to_end(installer, {"/install", "C:\\Users\\Public\\Word\\WordAddin.vsto", "/silent"}), 0u);
  EXPECT_EQ(standins::registry_json::export_json(entry + "WordAddin"),
            nlohmann::json({{entry + "WordAddin",
                             {{"DisplayName", {{"sz", "WordAddin"}}}, {"DisplayVersion", {{"sz", "1.5.123.0"}}}}}}));
  EXPECT_EQ(run_to_end(installer, {"/install", "C:\\Users\\Public\\Excel\\ExcelAddin.vsto", "/silent"}), 0u);
  EXPECT_EQ(standins::registry_json::export_json(entry + "ExcelAddin")[entry + "ExcelAddin"]["DisplayVersion"],
            nlohmann::json({{"sz", "1.0.0.0"}}));
  EXPECT_EQ(run_to_end(installer, {"/install", "C:\\Users\\Public\\None.vsto", "/silent"}), 0x80070002u);
  EXPECT_EQ(run_to_end(installer, {"/Uninstall", "C:\\Users\\Public\\Word\\WordAddin.vsto", "/silent"}), 0u);
  EXPECT_FALSE(key_exists(entry + "WordAddin"));
  EXPECT_EQ(run_to_end(installer, {"/Uninstall", "C:\\Users\\Public\\Word\\WordAddin.vsto", "/silent"}), 0x80070490u);

  // The runtime's redistributable writes under HKLM, which needs an administrator.
  const auto redistributable = root_.install_tool("Tools/vstor_redist.exe");
  const std::string runtime =
      "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      "Microsoft Visual Studio 2010 Tools for Office Runtime (x64)";
  root_.run_as("bob");
  EXPECT_EQ(run_to_end(redistributable, {"/q"}), 5u);
  EXPECT_FALSE(key_exists(runtime));
  root_.run_as("alice");
  EXPECT_EQ(run_to_end(redistributable, {"/q"}), 0u);
  EXPECT_EQ(standins::registry_json::export_json(runtime)[runtime]["DisplayVersion"], nlohmann::json({{"sz", "10.0.60910"}}));

  // certmgr: both stores when elevated and readable; never for bob, nor for an unreadable file.
  const auto ca = pki::make_ca({.common_name = "Tool CA"});
  root_.write_file("Users/Public/ca.cer", pki::certificate_der(ca.certificate_pem));
  const auto certmgr = root_.install_tool("Tools/certmgr.exe");
  const std::string stored = pki::thumbprint(ca.certificate_pem) + ".pem";
  root_.run_as("bob");
  EXPECT_EQ(run_to_end(certmgr, {"-add", "C:\\Users\\Public\\ca.cer", "-s", "-r", "localMachine", "root"}), 1u);
  root_.run_as("alice");
  EXPECT_EQ(run_to_end(certmgr, {"-add", "C:\\Users\\Public\\none.cer", "-s", "-r", "localMachine", "root"}), 1u);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".system/trust/root" / stored));
  for (const char* store : {"root", "trustedpublisher"}) {
    EXPECT_EQ(run_to_end(certmgr, {"-add", "C:\\Users\\Public\\ca.cer", "-s", "-r", "localMachine", store}), 0u);
    EXPECT_TRUE(std::filesystem::exists(root_ / ".system/trust" / store / stored)) << store;
  }

  // rundll32 empties the caller's ClickOnce cache, and nobody else's.
  root_.write_file("Users/alice/AppData/Local/Apps/2.0/ab/cd/app.dll", "x");
  root_.write_file("Users/bob/AppData/Local/Apps/2.0/ef/app.dll", "x");
  const auto rundll32 = root_.install_tool("Windows/System32/rundll32.exe");
  EXPECT_EQ(run_to_end(rundll32, {"C:\\Windows\\system32\\dfshim.dll", "CleanOnlineAppCache"}), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "Users/alice/AppData/Local/Apps/2.0"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "Users/bob/AppData/Local/Apps/2.0/ef/app.dll"));
}

}  // namespace
