// Paths a caller's tags feed into commands: the rule on one command line over real folders (one
// every account may write, one only root may write), then whole installs in which a caller's
// folder reaches an unchecked launchable, a recorded uninstall command and a service.

#include "installer/caller_paths.h"

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"
#include "installer/installation_file.h"
#include "standins/services.h"
#include "standins/system_root.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "testing/shared_temp_folder.h"
#include "testing/waits.h"

namespace norv::installer::test {
namespace {

namespace pki = testing_support::pki;
namespace services = standins::services;

constexpr const char* kChangeable = "names a path that accounts other than root can change";
constexpr const char* kParent = "holds a \"..\" element";
constexpr const char* kRelative = "is a relative path";
constexpr const char* kNotOnePath = "takes a caller's text that is not one plain path";

class CallerPathsTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    sign_running_program();
    cmd_ = root_.install_tool(fs::path(norv::paths::system_dir()) / "cmd.exe").string();
    open_ = caller_folder("Users/bob/open", 0777);
    kept_ = caller_folder("Users/bob/kept", 0755);
  }
  void TearDown() override {
    if (const auto record = services::read_record("NorvCaller"); record && record->process_id != 0)
      ::kill(static_cast<pid_t>(record->process_id), SIGKILL);
    DepotInstallTest::TearDown();
  }

  // A folder a caller may name, holding app.exe and setup.bat, with `mode`; the folders above it
  // below the root are writable by root alone. Its canonical path.
  std::string caller_folder(const fs::path& relative, mode_t mode) const {
    root_.write_file(relative / "app.exe", "app");
    root_.write_file(relative / "setup.bat", "setup");
    for (fs::path folder = root_ / relative; folder != root_.path(); folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    ::chmod((root_ / relative).c_str(), mode);
    return fs::canonical(root_ / relative).string();
  }

  // How many detached starts of cmd.exe were logged.
  std::size_t cmd_starts() const { return log_.matching("Launching Detached: \"" + cmd_ + "\"").size(); }

  std::string cmd_;
  std::string open_;  // every account may write it
  std::string kept_;  // only root may write it
};

// `path` with "Users/bob" spelled in another letter case, and, with `root_in_capitals`, the system
// root's own folders too: the same folder on this platform.
std::string other_case(const std::string& path, bool root_in_capitals = false) {
  std::string text = path;
  const auto at = text.find("/Users/bob/");
  if (at != std::string::npos) text.replace(at, 11, "/users/BOB/");
  if (root_in_capitals) {
    const std::size_t root_length = standins::root::path().string().size();
    for (std::size_t i = 0; i < root_length && i < text.size(); ++i)
      text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  return text;
}

schema::CommandLine command_line(const std::string& executable, const std::vector<std::string>& arguments) {
  schema::CommandLine command;
  command.set_executable(executable);
  for (const auto& argument : arguments) command.add_arguments(argument);
  return command;
}

TEST_F(CallerPathsTest, CallerTextReachesARootCommandOnlyInAPathOnlyRootCanChange) {
  const std::string cmd = "{system_dir}\\cmd.exe";
  // Folders whose names hold an apostrophe, which no consumer of the text splits or interprets.
  const std::string bobs_tools = caller_folder("Program Files/Bob's Tools", 0755);
  const std::string bobs_open = caller_folder("Users/bob/Bob's Open", 0777);
  const install_tags tags{
      {{"{open}", open_},
       {"{kept}", kept_},
       {"{name}", "."},
       {"{ext}", "\\x"},
       {"{word}", "8"},
       {"{rel}", "Users/bob/open"},
       // The manifest's own texts: a detected folder, and one that brings in a caller's key.
       {"{detected}", open_},
       {"{carrier}", "{open}\\setup.bat"},
       // The same folders in another letter case, as the platform's own lower-cased paths give them.
       {"{open_case}", other_case(open_)},
       {"{open_caps}", other_case(open_, true)},
       {"{kept_case}", other_case(kept_, true)},
       // Texts that are more than one path.
       {"{setting}", "X=" + kept_},
       {"{list}", kept_ + ";" + open_},
       {"{two}", kept_ + " " + open_},
       {"{quoted}", "'" + kept_ + "'"},
       {"{wild}", kept_ + "/*"},
       {"{share}", "//host1/share"},
       {"{address}", "https://example.com/x"},
       {"{bobs_tools}", bobs_tools},
       {"{bobs_open}", bobs_open}},
      {"{open}", "{kept}", "{name}", "{ext}", "{word}", "{rel}", "{open_case}", "{open_caps}", "{kept_case}",
       "{setting}", "{list}", "{two}", "{quoted}", "{wild}", "{share}", "{address}", "{bobs_tools}",
       "{bobs_open}"}};
  const auto root_command = caller_text_trust::root_command;
  const auto checked = caller_text_trust::checked_program;
  const struct {
    const char* what;
    schema::CommandLine command;
    caller_text_trust trust;
    std::optional<std::string> refused;  // the expanded text refused; nothing: the command passes
    const char* reason;
  } cases[] = {
      {"a file in a folder every account may write", command_line(cmd, {"/c", "{open}\\setup.bat"}),
       root_command, open_ + "/setup.bat", kChangeable},
      {"the same for a checked program", command_line(cmd, {"/c", "{open}\\setup.bat"}), checked,
       std::nullopt, nullptr},
      {"a file in a folder only root may write", command_line(cmd, {"/c", "{kept}\\setup.bat"}), root_command,
       std::nullopt, nullptr},
      {"the open folder itself", command_line(cmd, {"{open}"}), root_command, open_, kChangeable},
      {"the kept folder itself", command_line(cmd, {"{kept}"}), root_command, std::nullopt, nullptr},
      {"a file not there yet in the kept folder", command_line(cmd, {"{kept}\\new.log"}), root_command,
       std::nullopt, nullptr},
      {"a file not there yet in the open folder", command_line(cmd, {"{open}\\new\\a.log"}), root_command,
       open_ + "/new/a.log", kChangeable},
      {"the value of NAME=path", command_line(cmd, {"TARGETDIR={open}"}), root_command, "TARGETDIR=" + open_,
       kChangeable},
      {"the value of NAME=path in the kept folder", command_line(cmd, {"--log={kept}\\a.log"}), root_command,
       std::nullopt, nullptr},
      {"a relative path", command_line(cmd, {"{rel}\\setup.bat"}), root_command, "Users/bob/open/setup.bat",
       kRelative},
      {"a relative path for a checked program", command_line(cmd, {"{rel}\\setup.bat"}), checked,
       std::nullopt, nullptr},
      {"a plain word", command_line(cmd, {"--port={word}", "{word}"}), root_command, std::nullopt, nullptr},
      {"two texts that join into \"..\"", command_line(cmd, {"{backend_root}\\{name}.{ext}"}), root_command,
       backend_ + "/../x", kParent},
      {"the same for a checked program", command_line(cmd, {"{backend_root}\\{name}.{ext}"}), checked,
       backend_ + "/../x", kParent},
      {"\"..\" in the value of NAME=path", command_line(cmd, {"--dir={name}{name}"}), checked, "--dir=..",
       kParent},
      {"a switch is not expanded", command_line(cmd, {"/{open}"}), root_command, std::nullopt, nullptr},
      {"a folder the manifest's own tag names", command_line(cmd, {"{detected}\\setup.bat"}), root_command,
       std::nullopt, nullptr},
      {"a caller's key brought in by another tag's text", command_line(cmd, {"{carrier}"}), root_command,
       open_ + "/setup.bat", kChangeable},
      {"the executable", command_line("{open}\\app.exe", {}), root_command, open_ + "/app.exe", kChangeable},
      {"the executable of a checked program", command_line("{open}\\app.exe", {}), checked, std::nullopt,
       nullptr},
      {"the open folder in another letter case", command_line(cmd, {"/c", "{open_case}\\setup.bat"}),
       root_command, other_case(open_) + "/setup.bat", kChangeable},
      {"the open folder with the system root in capitals",
       command_line(cmd, {"/c", "{open_caps}\\setup.bat"}), root_command,
       other_case(open_, true) + "/setup.bat", kChangeable},
      {"a file not there yet in the open folder in another case", command_line(cmd, {"{open_case}\\n.log"}),
       root_command, other_case(open_) + "/n.log", kChangeable},
      {"the kept folder in another letter case", command_line(cmd, {"/c", "{kept_case}\\setup.bat"}),
       root_command, std::nullopt, nullptr},
      {"a caller's setting", command_line(cmd, {"/c", "{setting}\\setup.bat"}), root_command,
       "X=" + kept_ + "/setup.bat", kNotOnePath},
      {"a caller's setting after the manifest's", command_line(cmd, {"--dir={setting}"}), root_command,
       "--dir=X=" + kept_, kNotOnePath},
      {"a caller's path list", command_line(cmd, {"/c", "{list}\\setup.bat"}), root_command,
       kept_ + ";" + open_ + "/setup.bat", kNotOnePath},
      {"two paths after a blank", command_line(cmd, {"/c", "{two}\\setup.bat"}), root_command,
       kept_ + " " + open_ + "/setup.bat", kNotOnePath},
      // Apostrophes are no quotes to a Windows tool: the text is a relative name starting with one.
      {"a path in apostrophes", command_line(cmd, {"{quoted}"}), root_command, "'" + kept_ + "'", kRelative},
      {"a folder of root's with an apostrophe", command_line(cmd, {"/c", "{bobs_tools}\\setup.bat"}),
       root_command, std::nullopt, nullptr},
      {"a file not there yet in it", command_line(cmd, {"--log={bobs_tools}\\new.log"}), root_command,
       std::nullopt, nullptr},
      {"a folder all may write with an apostrophe", command_line(cmd, {"/c", "{bobs_open}\\setup.bat"}),
       root_command, bobs_open + "/setup.bat", kChangeable},
      {"a wildcard", command_line(cmd, {"{wild}"}), root_command, kept_ + "/*", kNotOnePath},
      {"a share", command_line(cmd, {"{share}\\x"}), root_command, "//host1/share/x", kNotOnePath},
      {"an address", command_line(cmd, {"--url={address}"}), root_command, "--url=https://example.com/x",
       kNotOnePath},
      {"an address for a checked program", command_line(cmd, {"--url={address}"}), checked, std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = refused_caller_path(c.command, depot_folder_.string(), tags, c.trust);
    ASSERT_EQ(refusal.has_value(), c.refused.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->expanded, *c.refused);
    EXPECT_EQ(refusal->reason, c.reason);
  }
  // What passes is handed on in the spelling that was judged, the one that opens; a text that is
  // no path keeps its "//".
  const judged_command kept_case = expand_judged_command(command_line(cmd, {"/c", "{kept_case}\\setup.bat"}),
                                                         depot_folder_.string(), tags, root_command);
  ASSERT_FALSE(kept_case.refusal);
  EXPECT_EQ(kept_case.expanded.arguments(1), kept_ + "/setup.bat");
  const judged_command address =
      expand_judged_command(command_line(cmd, {"--url={address}"}), depot_folder_.string(), tags, checked);
  EXPECT_EQ(address.expanded.arguments(0), "--url=https://example.com/x");
  // Without a caller's key nothing is judged.
  EXPECT_FALSE(refused_caller_path(command_line(cmd, {"{open}"}), depot_folder_.string(),
                                   install_tags{tags.map, {}}, root_command));
}

// Through install_depot: a caller's folder reaches a command that runs with the installer's rights
// unchecked. A folder that every account may write leaves the command out (not started, not
// recorded, no service) and fails the install; a folder only root may write works.
TEST_F(CallerPathsTest, ACallersFolderFeedsRootCommandsOnlyWhenOnlyRootCanWriteIt) {
  const auto& product = pki::SigningFixtures::shared().norrvale;
  pki::sign_file(root_.install_tool(depot_folder_ / "svc.exe"), product);
  // The caller's {app} passes the detection's landmark test in either folder.
  const std::string detection =
      R"("detection": [{"tag": "app", "filePath": "C:\\Nowhere", "landmarkFiles": ["app.exe"]}])";
  const std::string setup =
      R"({"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{app}\\setup.bat"]})";
  const auto installed = [&] { return load_installation(installation_file()); };
  const struct {
    const char* what;
    std::string section;
    std::function<std::size_t()> effects;  // what the command left: starts, entries, services
    std::size_t when_kept;                 // how many effects the install leaves with a root's folder
  } cases[] = {
      {"a system tool started unchecked, on a detection's key",
       "{" + detection + R"(, "launchables": [{"conditionalMask": "UNCONDITIONAL", "command": )" + setup +
           "}]}",
       [&] { return cmd_starts(); }, 1},
      {"a deferred one",
       "{" + detection +
           R"(, "launchables": [{"conditionalMask": "UNCONDITIONAL", "deferred": true, "command": )" + setup +
           "}]}",
       [&] { return cmd_starts(); }, 1},
      {"a system tool started unchecked, on a key of the caller's own",
       R"({"launchables": [{"conditionalMask": "UNCONDITIONAL", "command": )" + setup + "}]}",
       [&] { return cmd_starts(); }, 1},
      {"an uninstall command", "{" + detection + R"(, "uninstallCommands": [{"command": )" + setup + "}]}",
       [&] { return static_cast<std::size_t>(installed().uninstall_commands_size()); }, 1},
      {"a service's argument",
       "{" + detection + R"(, "files": [{"source": "svc.exe", "destination": "{backend_root}"},
                                        {"source": "svc.exe.p7s", "destination": "{backend_root}"}],
       "launchables": [{"service": "NorvCaller",
                        "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--config={app}\\setup.bat"]}}]})",
       [&] {
         return static_cast<std::size_t>(installed().services_size()) +
                (services::read_record("NorvCaller") ? 1u : 0u);
       },
       2},
  };
  for (const auto& c : cases) {
    write_manifest(c.section);
    // The open folder first: a service the kept folder made would stay in the manager.
    for (const std::string& folder : {open_, kept_}) {
      SCOPED_TRACE(std::string(c.what) +
                   (folder == open_ ? ", a folder all may write" : ", a folder of root's"));
      fs::remove(installation_file());
      const std::size_t before = c.effects();
      const auto refusals = log_.matching("came through a caller's tag").size();
      const bool kept = folder == kept_;
      EXPECT_EQ(make_installer()->install_depot(depot(), {{"{app}", folder}}, {}, false, nullptr), kept);
      EXPECT_EQ(c.effects() - before, kept ? c.when_kept : 0u);
      EXPECT_EQ(log_.matching("came through a caller's tag").size() - refusals, kept ? 0u : 1u);
    }
  }
}

// The platform's paths may come in another letter case (it lower-cases application paths): such a
// spelling of a folder every account may write is refused like the folder itself, and a folder of
// root's is handed on, to the command, the record and the service, in the spelling that opens.
TEST_F(CallerPathsTest, AFolderInAnotherLetterCaseIsJudgedAndHandedOnAsTheFolderThatOpens) {
  const auto& product = pki::SigningFixtures::shared().norrvale;
  pki::sign_file(root_.install_tool(depot_folder_ / "svc.exe"), product);
  write_manifest(R"({
    "files": [{"source": "svc.exe", "destination": "{backend_root}"},
              {"source": "svc.exe.p7s", "destination": "{backend_root}"}],
    "uninstallCommands": [{"command": {"executable": "{system_dir}\\cmd.exe", "isSystem": true,
                                       "arguments": ["/c", "{app}\\setup.bat"]}}],
    "launchables": [
      {"conditionalMask": "UNCONDITIONAL",
       "command": {"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{app}\\setup.bat"]}},
      {"service": "NorvCaller",
       "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--config={app}\\setup.bat"]}}]})");
  for (const std::string& folder : {other_case(open_), other_case(open_, true)}) {
    SCOPED_TRACE(folder);
    const auto starts = cmd_starts();
    EXPECT_FALSE(make_installer()->install_depot(depot(), {{"{app}", folder}}, {}, false, nullptr));
    EXPECT_EQ(cmd_starts(), starts);
    EXPECT_FALSE(fs::exists(installation_file()));
    EXPECT_FALSE(services::read_record("NorvCaller"));
  }

  const std::string judged = kept_ + "/setup.bat";
  EXPECT_TRUE(
      make_installer()->install_depot(depot(), {{"{app}", other_case(kept_, true)}}, {}, false, nullptr));
  const schema::Installation installed = load_installation(installation_file());
  ASSERT_EQ(installed.uninstall_commands_size(), 1);
  EXPECT_EQ(installed.uninstall_commands(0).command().arguments(1), judged);
  ASSERT_EQ(installed.services_size(), 1);
  EXPECT_EQ(installed.services(0).command().arguments(0), "--config=" + judged);
  const auto record = services::read_record("NorvCaller");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->image_argv.back(), "--config=" + judged);
  // cmd.exe's own line of its run (a note may follow it).
  const auto started = [&]() -> nlohmann::json {
    for (const auto& line : root_.journal("cmd.exe"))
      if (line.contains("argv")) return line["argv"];
    return nullptr;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !started().is_null(); }));
  EXPECT_EQ(started(), (std::vector<std::string>{"/c", judged}));
}

// A caller's folder in another letter case than the folder of root's that is there is that one
// folder for every step: the files go into it (no second folder is made under the caller's
// spelling), and the record, every started command and regsvr32 get the spelling that opens.
TEST_F(CallerPathsTest, ACallersFolderInAnotherLetterCaseIsOneFolderForEveryStep) {
  const auto& product = pki::SigningFixtures::shared().norrvale;
  pki::sign_file(root_.install_tool(depot_folder_ / "own.exe"), product);
  pki::sign_file(root_.install_tool(fs::path(norv::paths::system_dir()) / "regsvr32.exe"), product);
  pki::write_signed_file(depot_folder_ / "lib.dll", "library", product);
  depot_file("tool.bat", "tool");
  write_manifest(R"({
    "files": [{"source": "tool.bat", "destination": "{app}"},
              {"source": "lib.dll", "destination": "{app}", "registerLibrary": true},
              {"source": "lib.dll.p7s", "destination": "{app}"}],
    "uninstallCommands": [{"command": {"executable": "{system_dir}\\cmd.exe", "isSystem": true,
                                       "arguments": ["/c", "{app}\\tool.bat"]}}],
    "launchables": [
      {"conditionalMask": "UNCONDITIONAL",
       "command": {"executable": "{depot}\\own.exe", "arguments": ["{app}\\tool.bat"]}},
      {"conditionalMask": "UNCONDITIONAL",
       "command": {"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{app}\\tool.bat"]}}]})");
  ASSERT_TRUE(make_installer()->install_depot(depot(), {{"{app}", other_case(kept_)}}, {}, false, nullptr));

  const std::string tool = kept_ + "/tool.bat";
  const std::string library = kept_ + "/lib.dll";
  EXPECT_TRUE(fs::is_regular_file(tool));
  EXPECT_FALSE(fs::exists(root_ / "users")) << "a second folder under the caller's spelling";
  const schema::Installation installed = load_installation(installation_file());
  EXPECT_EQ(recorded_files(installed), (std::vector<std::string>{tool, library, library + ".p7s"}));
  EXPECT_EQ(recorded_folders(installed), std::vector<std::string>{kept_});
  ASSERT_EQ(installed.uninstall_commands_size(), 1);
  EXPECT_EQ(installed.uninstall_commands(0).command().arguments(1), tool);
  // Each tool's own line of its run (a note may follow it).
  const auto started = [&](const std::string& name) -> nlohmann::json {
    for (const auto& line : root_.journal(name))
      if (line.contains("argv")) return line["argv"];
    return nullptr;
  };
  EXPECT_EQ(started("regsvr32.exe"), (std::vector<std::string>{"/s", library}));
  for (const auto& [name, argv] :
       {std::pair<std::string, std::vector<std::string>>{"own.exe", {tool}}, {"cmd.exe", {"/c", tool}}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !started(name).is_null(); }));
    EXPECT_EQ(started(name), argv);
  }
}

// An entry refused for a caller's text refuses the whole install before its first step: no file,
// no record, no queued launch, no service installed or started, even one the manager already
// knows; the caller is told which entry and why.
TEST_F(CallerPathsTest, ARefusedInstallChangesNothingAndSaysWhy) {
  const auto& product = pki::SigningFixtures::shared().norrvale;
  pki::sign_file(root_.install_tool(depot_folder_ / "svc.exe"), product);
  depot_file("first.msi", "package");
  write_manifest(R"({
    "files": [{"source": "svc.exe", "destination": "{backend_root}"},
              {"source": "svc.exe.p7s", "destination": "{backend_root}"}],
    "uninstallCommands": [{"command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--remove"]}}],
    "launchables": [
      {"conditionalMask": "UNCONDITIONAL",
       "command": {"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{depot}\\first.msi"]}},
      {"service": "NorvCaller",
       "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--config={app}\\setup.bat"]}}]})");
  root_.install_tool(fs::path(norv::paths::system_dir()) / "msiexec.exe");

  // The manager knows the service from an install with a folder of root's.
  ASSERT_TRUE(make_installer()->install_depot(depot(), {{"{app}", kept_}}, {}, false,
                                              std::make_shared<std::vector<std::function<void(bool)>>>()));
  const auto known = services::read_record("NorvCaller");
  ASSERT_TRUE(known);
  fs::remove(installation_file());
  fs::remove(fs::path(backend_) / "svc.exe");

  auto launches = std::make_shared<std::vector<std::function<void(bool)>>>();
  std::string refusal;
  const auto service_runs = log_.matching("_run_service: NorvCaller").size();
  EXPECT_FALSE(make_installer()->install_depot(depot(), {{"{app}", open_}}, {}, false, launches, &refusal));
  EXPECT_EQ(
      refusal.rfind("service NorvCaller: '--config=" + open_ + "/setup.bat' came through a caller's tag", 0),
      0u)
      << refusal;
  EXPECT_TRUE(launches->empty());
  EXPECT_FALSE(fs::exists(fs::path(backend_) / "svc.exe"));
  EXPECT_FALSE(fs::exists(installation_file()));
  EXPECT_EQ(log_.matching("_run_service: NorvCaller").size(), service_runs);
  const auto after = services::read_record("NorvCaller");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->image_argv, known->image_argv);
  EXPECT_EQ(after->process_id, known->process_id);
}

// What root records, registers or defers for later use by its path rests on folders that root
// alone can change, without a sticky folder's exception: a folder of root's in /tmp passes only
// while it exists, and once /tmp is emptied anyone may make it again. With {app} such a folder
// outside the system root, each kind kept for later is refused and nothing is recorded, queued or
// started; a launchable started at once keeps the exception. With a folder of root's inside the
// root, each kind takes effect.
TEST_F(CallerPathsTest, WhatIsKeptForLaterRestsOnNoStickyFolder) {
  const auto& product = pki::SigningFixtures::shared().norrvale;
  pki::sign_file(root_.install_tool(depot_folder_ / "svc.exe"), product);
  pki::sign_file(root_.install_tool(fs::path(norv::paths::system_dir()) / "regsvr32.exe"), product);
  root_.install_tool(fs::path(norv::paths::system_dir()) / "msiexec.exe");
  pki::write_signed_file(depot_folder_ / "lib.dll", "library", product);
  depot_file("tool.bat", "tool");
  const testing_support::SharedTempFolder shared;
  const std::string in_tmp = shared.path().string();
  for (const std::string& folder : {in_tmp, kept_}) {
    root_.write_file(fs::path(folder) / "setup.bat", "setup");
    pki::sign_file(root_.install_tool(fs::path(folder) / "app.exe"), product);
  }
  const std::string setup =
      R"({"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{app}\\setup.bat"]})";
  const auto installed = [&] { return load_installation(installation_file()); };
  auto launches = std::make_shared<std::vector<std::function<void(bool)>>>();
  const struct {
    const char* what;
    std::string section;
    std::function<std::size_t()> effects;  // what the entry left: entries, runs, queued launches
    std::size_t when_taken = 1;            // how many effects it leaves when it is not refused
    bool with_launch_list = false;
    bool started_at_once = false;  // keeps the sticky folder's exception
  } cases[] = {
      {"an uninstall command", R"({"uninstallCommands": [{"command": )" + setup + "}]}",
       [&] { return static_cast<std::size_t>(installed().uninstall_commands_size()); }},
      {"a service's argument",
       R"({"files": [{"source": "svc.exe", "destination": "{backend_root}"},
                     {"source": "svc.exe.p7s", "destination": "{backend_root}"}],
           "launchables": [{"service": "NorvCaller",
                            "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--config={app}\\setup.bat"]}}]})",
       [&] {
         return static_cast<std::size_t>(installed().services_size()) +
                (services::read_record("NorvCaller") ? 1u : 0u);
       },
       2},
      {"a service's program",
       R"({"launchables": [{"service": "NorvCallerApp", "asConsoleUser": true,
                            "command": {"executable": "{app}\\app.exe"}}]})",
       [&] { return static_cast<std::size_t>(installed().services_size()); }},
      {"a registered library",
       R"({"files": [{"source": "lib.dll", "destination": "{app}", "registerLibrary": true},
                     {"source": "lib.dll.p7s", "destination": "{app}"}]})",
       [&] { return root_.journal("regsvr32.exe").size(); }},
      {"a file destination", R"({"files": [{"source": "tool.bat", "destination": "{app}"}]})",
       [&] { return static_cast<std::size_t>(installed().files_size()); }},
      {"a deferred launchable",
       R"({"launchables": [{"conditionalMask": "UNCONDITIONAL", "deferred": true, "command": )" + setup +
           "}]}",
       [&] { return cmd_starts(); }},
      {"a Windows Installer command kept on the deferred-launch list",
       R"({"launchables": [{"conditionalMask": "UNCONDITIONAL", "command":
           {"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{app}\\x.msi"]}}]})",
       [&] { return launches->size(); }, 1, true},
      {"a launchable started at once",
       R"({"launchables": [{"conditionalMask": "UNCONDITIONAL", "command": )" + setup + "}]}",
       [&] { return cmd_starts(); }, 1, false, true},
  };
  for (const auto& c : cases) {
    write_manifest(c.section);
    for (const std::string& folder : {in_tmp, kept_}) {
      const bool sheltered_by_tmp = folder == in_tmp;
      SCOPED_TRACE(std::string(c.what) +
                   (sheltered_by_tmp ? ", a folder of root's in /tmp" : ", a folder of root's"));
      fs::remove(installation_file());
      launches->clear();
      const std::size_t before = c.effects();
      const auto sticky_refusals = log_.matching("a sticky folder other accounts may write").size();
      const bool refused = sheltered_by_tmp && !c.started_at_once;
      std::string refusal;
      EXPECT_EQ(make_installer()->install_depot(depot(), {{"{app}", folder}}, {}, false,
                                                c.with_launch_list ? launches : nullptr, &refusal),
                !refused)
          << refusal;
      EXPECT_EQ(c.effects() - before, refused ? 0u : c.when_taken);
      if (!refused) continue;
      EXPECT_FALSE(refusal.empty());
      EXPECT_FALSE(fs::exists(installation_file()));
      EXPECT_GT(log_.matching("a sticky folder other accounts may write").size(), sticky_refusals);
    }
  }
}

}  // namespace
}  // namespace norv::installer::test
