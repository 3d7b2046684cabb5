// The launchable runner over real stand-in tools: which launchables run for a launch kind, how
// services, console-user programs and Windows Installer commands are started or handed back, the
// order in which an install runs them, and the refusal of shell syntax carried into cmd.exe by a
// tag value.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/feature_flags/feature_keys.h"
#include "installer/command_interpreter_tags.h"
#include "installer/depot_install_test_support.h"
#include "installer/installation_file.h"
#include "installer/launch_selection.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "testing/waits.h"

namespace norv::installer::test {
namespace {

namespace signing = testing_support::pki;
using launchable = schema::Installer::Launchable;

class LaunchableRunnerTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    sign_running_program();
    system_ = norv::paths::system_dir();
    root_.install_tool(fs::path(system_) / "cmd.exe");
    root_.install_tool(fs::path(system_) / "msiexec.exe");
    depot_file("x.msi", "package");
    depot_file("y.msi", "package");
  }
  // standin-tool at `path` (absolute, or relative to the depot folder), signed by the product's
  // signer; its full path text.
  std::string product_tool(const fs::path& path) const {
    const auto installed = root_.install_tool(path.is_absolute() ? path : depot_folder_ / path);
    signing::sign_file(installed, signing::SigningFixtures::shared().norrvale);
    return installed.string();
  }

  static std::vector<launchable> launchables(const std::string& json_array) {
    const auto parsed = section(R"({"launchables": )" + json_array + "}");
    return {parsed.launchables().begin(), parsed.launchables().end()};
  }

  bool run(installer& object, const std::vector<launchable>& list, std::int32_t kind = kLaunchKindInstall,
           bool automatic = false, const install_tags& tags = {},
           const deferred_launch_list& deferred = nullptr) {
    return installer_test_access::run_depot_launchables(object, list, depot(), tags, kind, automatic,
                                                        deferred);
  }

  // How many detached starts of `executable` (as a child of this process) were logged.
  std::size_t child_starts(const std::string& executable) const {
    return log_.matching("Launching Detached: \"" + executable + "\"").size();
  }

  std::unique_ptr<installer> installer_with(install_options options) {
    return std::make_unique<installer>(nullptr, std::move(options));
  }

  // The cmd.exe command that runs the Windows Installer on `package` (a depot file).
  static std::string msi_command(const std::string& package) {
    return R"({"executable": "{system_dir}\\cmd.exe", "isSystem": true,
               "arguments": ["/c", "{system_dir}\\msiexec.exe", "/i", "{depot}\\)" +
           package + R"("]})";
  }
  // How many Windows Installer runs of `package` the tools' journal holds.
  std::size_t msi_runs(const std::string& package) const {
    std::size_t runs = 0;
    for (const auto& line : root_.journal("msiexec.exe"))
      if (line["argv"].size() == 2 && line["argv"][1] == (depot_folder_ / package).string()) ++runs;
    return runs;
  }

  std::string system_;
};

TEST_F(LaunchableRunnerTest, MasksDecideForEachKindAndOrigin) {
  const std::string never = product_tool("never.exe");
  const std::string always = product_tool("always.exe");
  const std::string install = product_tool("install.exe");
  const std::string manual = product_tool("manual.exe");
  const auto list = launchables(R"([
    {"conditionalMask": "DO_NOT_LAUNCH", "command": {"executable": "{depot}\\never.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{depot}\\always.exe"}},
    {"conditionalMask": "ANY_INSTALL", "command": {"executable": "{depot}\\install.exe"}},
    {"conditionalMask": "MANUAL_UPDATE_RESTART", "command": {"executable": "{depot}\\manual.exe"}},
    {"conditionalMask": "DO_NOT_LAUNCH", "service": "NorvNever"}])");
  const struct {
    std::int32_t kind;
    bool automatic;
    std::vector<std::string> started;
  } cases[] = {
      {kLaunchKindInstall, false, {always, install}},
      {kLaunchKindInstall, true, {always, install}},
      {kLaunchKindUpdate, false, {always, manual}},
      {kLaunchKindUpdate, true, {always}},
      {kLaunchKindRestart, false, {always, manual}},
      {kLaunchKindRestart, true, {always}},
      {7, false, {always}},
  };
  auto object = make_installer();
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + (c.automatic ? " automatic" : " manual"));
    std::vector<std::size_t> before;
    for (const auto& tool : {never, always, install, manual}) before.push_back(child_starts(tool));
    const auto skips = log_.matching("due to the conditional mask check mismatch").size();
    EXPECT_TRUE(run(*object, list, c.kind, c.automatic));
    std::size_t i = 0;
    for (const auto& tool : {never, always, install, manual}) {
      const bool expected = std::count(c.started.begin(), c.started.end(), tool) == 1;
      EXPECT_EQ(child_starts(tool) - before[i++], expected ? 1u : 0u) << tool;
    }
    EXPECT_EQ(log_.matching("due to the conditional mask check mismatch").size() - skips,
              5 - c.started.size());
  }
  // A program's skip line names no service.
  EXPECT_TRUE(log_.contains(spdlog::level::debug,
                            "Launcher: skipping  due to the conditional mask check mismatch\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug,
                            "Launcher: skipping NorvNever due to the conditional mask check mismatch\n"));
}

TEST_F(LaunchableRunnerTest, ServicesStartAsServicesUnlessTheConsoleUserRunsThem) {
  product_tool(fs::path(backend_) / "svc.exe");
  root_.install_tool(fs::path(backend_) / "unsigned.exe");
  const std::string user = product_tool("user.exe");
  const std::string kernel = product_tool("kernel.exe");
  // "{depot}" is empty for a service: its program is the one its install put in place.
  const auto list = launchables(R"([
    {"conditionalMask": "UNCONDITIONAL", "service": "NorvSvc", "command": {"executable": "{backend_root}\\svc.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "service": "NorvKernelSvc", "asKernel": true,
     "command": {"executable": "{backend_root}\\unsigned.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "service": "NorvNoCommand"},
    {"conditionalMask": "UNCONDITIONAL", "service": "NorvDepotSvc", "command": {"executable": "{depot}\\user.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "service": "NorvUser", "asConsoleUser": true,
     "command": {"executable": "{depot}\\user.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "asKernel": true, "command": {"executable": "{depot}\\kernel.exe"}}])");
  auto object = make_installer();
  EXPECT_TRUE(run(*object, list));

  // A service that passes the check is started through the service manager (which has none of
  // that name here); the others are refused before it.
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Launcher: Going to _run_service for NorvSvc.\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "_run_service: NorvSvc\n"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to open the service \"NorvSvc\" handle: "));
  for (const std::string name : {"NorvKernelSvc", "NorvNoCommand", "NorvDepotSvc"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(log_.contains(spdlog::level::debug, "Launcher: Going to _run_service for " + name + ".\n"));
    EXPECT_TRUE(log_.contains(
        spdlog::level::err,
        "Cannot run service '" + name + "', because it has invalid certificate or invalid metadata!\n"));
    EXPECT_TRUE(log_.matching("Failed to open the service \"" + name + "\"").empty());
  }
  // The console user's service runs as a program; a kernel program never runs.
  EXPECT_TRUE(log_.matching("_run_service for NorvUser").empty());
  EXPECT_EQ(child_starts(user), 1u);
  EXPECT_EQ(child_starts(kernel), 0u);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return root_.journal("user.exe").size() == 1; }));
  EXPECT_TRUE(root_.journal("kernel.exe").empty());
}

TEST_F(LaunchableRunnerTest, AServiceWhoseProgramOthersCanReplaceIsNotStarted) {
  const fs::path open_folder = fs::path(backend_) / "shared";
  product_tool(open_folder / "svc.exe");
  fs::permissions(open_folder, fs::perms::group_write, fs::perm_options::add);
  const auto list = launchables(R"([
    {"conditionalMask": "UNCONDITIONAL", "service": "NorvOpenSvc",
     "command": {"executable": "{backend_root}\\shared\\svc.exe"}}])");
  auto object = make_installer();
  EXPECT_TRUE(run(*object, list));
  EXPECT_TRUE(log_.contains(
      spdlog::level::err,
      "Cannot run service 'NorvOpenSvc', because its executable can be replaced by other accounts!\n"));
  EXPECT_TRUE(log_.matching("Failed to open the service \"NorvOpenSvc\"").empty())
      << "never reaches the manager";
}

TEST_F(LaunchableRunnerTest, ConsoleUserProgramsRunInTheUsersSessionOnlyWhenTheInstallerIsAService) {
  const std::string user = product_tool("user.exe");
  const std::string own = product_tool("own.exe");
  const auto list = launchables(R"([
    {"conditionalMask": "UNCONDITIONAL", "asConsoleUser": true, "command": {"executable": "{depot}\\user.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{depot}\\own.exe"}}])");
  const struct {
    const char* identity;
    const char* user_runs_as;
    const char* own_runs_as;
  } cases[] = {{"alice", "alice", "alice"}, {"SYSTEM", "alice", "SYSTEM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    root_.run_as(c.identity);
    const auto users = root_.journal("user.exe").size();
    const auto owns = root_.journal("own.exe").size();
    auto object = make_installer();
    EXPECT_TRUE(run(*object, list));
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      return root_.journal("user.exe").size() == users + 1 && root_.journal("own.exe").size() == owns + 1;
    }));
    EXPECT_EQ(root_.journal("user.exe").back()["identity"], c.user_runs_as);
    EXPECT_EQ(root_.journal("own.exe").back()["identity"], c.own_runs_as);
  }
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::info, "Running command >" + user + "< as user "));
  EXPECT_EQ(child_starts(user), 1u);  // the run as alice
  EXPECT_EQ(child_starts(own), 2u);
}

TEST_F(LaunchableRunnerTest, AQuietInstallLeavesTheAgentAloneAsWrittenInSmallLetters) {
  const std::string agent = product_tool("bin/norvcorvidaplus_agent.exe");
  const std::string capitals = product_tool("bin/NORVCORVIDAPLUS_AGENT.EXE");
  const auto list = launchables(R"([
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{depot}\\bin\\norvcorvidaplus_agent.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{depot}\\bin\\NORVCORVIDAPLUS_AGENT.EXE"}}])");
  const struct {
    std::optional<bool> quiet;
    bool agent_runs;
  } cases[] = {{std::nullopt, true}, {false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet ? (*c.quiet ? "quiet" : "not quiet") : "no quiet flag");
    const auto agents = child_starts(agent);
    const auto capital_starts = child_starts(capitals);
    install_options options;
    options.quiet = c.quiet;
    EXPECT_TRUE(run(*installer_with(options), list));
    EXPECT_EQ(child_starts(agent) - agents, c.agent_runs ? 1u : 0u);
    EXPECT_EQ(child_starts(capitals) - capital_starts, 1u);
    EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "Launcher: launchable: ") &&
                !log_.matching(std::string(". is quiet: ") + (c.quiet.value_or(false) ? "1" : "0")).empty());
  }
}

TEST_F(LaunchableRunnerTest, WindowsInstallerCommandsAreHandedBackOrRunAndWaitedFor) {
  const auto list =
      launchables(R"([{"conditionalMask": "UNCONDITIONAL", "command": )" + msi_command("x.msi") + "}]");
  auto object = make_installer();
  const std::string cmd = (fs::path(system_) / "cmd.exe").string();

  // With a deferred-launch list the command is handed back and nothing starts.
  auto deferred = std::make_shared<std::vector<std::function<void(bool)>>>();
  EXPECT_TRUE(run(*object, list, kLaunchKindInstall, false, {}, deferred));
  ASSERT_EQ(deferred->size(), 1u);
  EXPECT_EQ(child_starts(cmd), 0u);
  EXPECT_TRUE(log_.contains_prefix(
      spdlog::level::info, "Run and wait for launchable in executor context for depot - tools, command: "));

  // Without one it runs at once and the runner waits for its end.
  EXPECT_TRUE(run(*object, list));
  EXPECT_EQ(msi_runs("x.msi"), 1u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Status is 1, return code 0\n"));

  // The handed-back entry: cancelled it starts nothing; called it runs and waits.
  (*deferred)[0](true);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Run Launchable cancelled."));
  EXPECT_EQ(msi_runs("x.msi"), 1u);
  (*deferred)[0](false);
  EXPECT_EQ(msi_runs("x.msi"), 2u);
  EXPECT_EQ(child_starts(cmd), 2u);

  // With "rs_install_enabled" off it is a plain program: started at once, not waited for, also
  // when a list is given.
  norv::util::feature_flags::features::instance()->set(norv::util::feature_flags::keys::rs_install_enabled,
                                                       false);
  const auto waits = log_.matching("Waiting for status").size();
  auto unused = std::make_shared<std::vector<std::function<void(bool)>>>();
  EXPECT_TRUE(run(*object, list, kLaunchKindInstall, false, {}, unused));
  EXPECT_TRUE(unused->empty());
  EXPECT_EQ(child_starts(cmd), 3u);
  EXPECT_EQ(log_.matching("Waiting for status").size(), waits);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return msi_runs("x.msi") == 3; }));
}

TEST_F(LaunchableRunnerTest, ServicesComeFirstEachGroupInItsOrder) {
  const auto order = [](std::string json) {
    auto list = launchables(json);
    installer_test_access::bring_to_front(
        list, [](const launchable& entry) { return !entry.service().empty() && entry.as_console_user(); });
    installer_test_access::bring_to_front(
        list, [](const launchable& entry) { return !entry.service().empty() && !entry.as_console_user(); });
    std::string names;
    for (const auto& entry : list) names += entry.display_name();
    return names;
  };
  EXPECT_EQ(order(R"([{"displayName": "P"}, {"displayName": "U", "service": "u", "asConsoleUser": true},
                      {"displayName": "S", "service": "s"}])"),
            "SUP");
  EXPECT_EQ(
      order(
          R"([{"displayName": "1", "service": "a"}, {"displayName": "P"}, {"displayName": "2", "service": "b"},
                      {"displayName": "Q"}, {"displayName": "U", "service": "u", "asConsoleUser": true}])"),
      "12UPQ");
  EXPECT_EQ(order("[]"), "");
}

// Through the install steps: the deferred launchables reach the context, the others run with the
// system services first, then the console user's, then the programs.
TEST_F(LaunchableRunnerTest, AnInstallRunsServicesFirstAndDefersTheMarkedOnes) {
  const std::string plain = product_tool("plain.exe");
  const std::string user = product_tool("user.exe");
  write_manifest(R"({"launchables": [
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{depot}\\plain.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "service": "C1", "asConsoleUser": true, "command": {"executable": "{depot}\\user.exe"}},
    {"conditionalMask": "UNCONDITIONAL", "service": "S1"},
    {"conditionalMask": "UNCONDITIONAL", "service": "S2", "deferred": true},
    {"conditionalMask": "UNCONDITIONAL", "service": "S3"}]})");

  {
    auto object = make_installer();
    install_context context;
    ASSERT_TRUE(installer_test_access::install_depot_from_manifest(*object, depot(), context, {}, {}, true));
    EXPECT_TRUE(context.launchables.empty());
    EXPECT_TRUE(log_.matching("_run_depot_launchables").empty());
  }

  auto object = make_installer();
  install_context context;
  ASSERT_TRUE(installer_test_access::install_depot_from_manifest(*object, depot(), context, {}, {}, false));
  ASSERT_EQ(context.launchables.size(), 1u);
  EXPECT_EQ(context.launchables[0].service(), "S2");
  EXPECT_EQ(context.depot.name(), "tools");
  EXPECT_EQ(context.tags.map.count("{install_curr_time}"), 1u);

  std::vector<std::string> started;
  for (const auto& record : log_.records()) {
    if (record.text.rfind("_run_service: ", 0) == 0) started.push_back(record.text.substr(14, 2));
    if (record.text == "Launching Detached: \"" + user + "\"\n") started.push_back("C1");
    if (record.text == "Launching Detached: \"" + plain + "\"\n") started.push_back("P");
  }
  EXPECT_EQ(started, (std::vector<std::string>{"S1", "S3", "C1", "P"}));
}

TEST_F(LaunchableRunnerTest, DeferredWindowsInstallerCommandsRunAfterInstallDepotReturns) {
  write_manifest(R"({"launchables": [
    {"conditionalMask": "UNCONDITIONAL", "command": )" +
                 msi_command("x.msi") + R"(},
    {"conditionalMask": "UNCONDITIONAL", "deferred": true, "command": )" +
                 msi_command("y.msi") + "}]}");
  auto object = make_installer();

  // Skipped: nothing runs or is handed back.
  auto skipped = std::make_shared<std::vector<std::function<void(bool)>>>();
  EXPECT_TRUE(object->install_depot(depot(), {}, {}, true, skipped));
  EXPECT_TRUE(skipped->empty());
  EXPECT_TRUE(root_.journal("msiexec.exe").empty());

  // The deferred launchable runs at the end of the install, after the save, and is waited for;
  // the other Windows Installer command comes back to the caller.
  auto deferred = std::make_shared<std::vector<std::function<void(bool)>>>();
  EXPECT_TRUE(object->install_depot(depot(), {}, {}, false, deferred));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "install_depot:: Deferred launchables not empty.\n"));
  EXPECT_EQ(msi_runs("y.msi"), 1u);
  EXPECT_EQ(msi_runs("x.msi"), 0u);
  ASSERT_EQ(deferred->size(), 1u);
  EXPECT_TRUE(fs::exists(installation_file()));

  // The caller runs it later; the entry needs nothing of the installer, not even its lock.
  {
    const norv::util::writer_lock_guard busy(installer_test_access::lock(*object));
    (*deferred)[0](false);
  }
  EXPECT_EQ(msi_runs("x.msi"), 1u);
}

TEST(CommandInterpreterTags, ShellSyntaxCarriedByATagIsFound) {
  const auto command = [](const std::string& executable, std::vector<std::string> arguments) {
    schema::CommandLine line;
    line.set_executable(executable);
    for (auto& argument : arguments) line.add_arguments(std::move(argument));
    return line;
  };
  const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
  const struct {
    const char* what;
    schema::CommandLine line;
    tag_map tags;
    std::optional<std::string> found;
  } cases[] = {
      {"ampersand", command(cmd, {"/c", "run {v}"}), {{"{v}", "x & calc"}}, "{v}"},
      {"pipe", command(cmd, {"/c", "{v}"}), {{"{v}", "x|y"}}, "{v}"},
      {"redirection in", command(cmd, {"/c", "{v}"}), {{"{v}", "x<y"}}, "{v}"},
      {"redirection out", command(cmd, {"/c", "{v}"}), {{"{v}", "x>y"}}, "{v}"},
      {"escape", command(cmd, {"/c", "{v}"}), {{"{v}", "x^y"}}, "{v}"},
      {"variable", command(cmd, {"/c", "{v}"}), {{"{v}", "%PATH%"}}, "{v}"},
      {"double quote", command(cmd, {"/c", "{v}"}), {{"{v}", "a\" b"}}, "{v}"},
      {"single quote", command(cmd, {"/c", "{v}"}), {{"{v}", "it's"}}, "{v}"},
      {"through another tag", command(cmd, {"/c", "{a}"}), {{"{a}", "go {b}"}, {"{b}", "x&y"}}, "{b}"},
      {"capital letters", command("C:\\WINDOWS\\SYSTEM32\\CMD.EXE", {"/c", "{v}"}), {{"{v}", "&"}}, "{v}"},
      {"plain value", command(cmd, {"/c", "{v}"}), {{"{v}", "C:\\Program Files\\x.msi"}}, std::nullopt},
      {"tag not used", command(cmd, {"/c", "run"}), {{"{v}", "&"}}, std::nullopt},
      {"the manifest's own text", command(cmd, {"/c", "a&b"}), {}, std::nullopt},
      {"another program", command("C:\\tool.exe", {"{v}"}), {{"{v}", "a&b"}}, std::nullopt},
      {"a value holding its own key", command(cmd, {"/c", "{a}"}), {{"{a}", "{a}{a}"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tag_with_shell_syntax(c.line, c.tags), c.found);
  }
}

// A caller's tag value with shell syntax in a cmd.exe launchable refuses the install before its
// first step: no launchable runs, and a reinstall request is answered with the reason. A plain
// value runs both launchables. The runner itself refuses such a value however it came.
TEST_F(LaunchableRunnerTest, ShellSyntaxInATagValueStopsTheCmdLaunchableAndFailsTheInstall) {
  const std::string own = product_tool("own.exe");
  const std::string other = product_tool("other.exe");
  const std::string cmd = (fs::path(system_) / "cmd.exe").string();
  write_manifest(R"({"launchables": [
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{system_dir}\\cmd.exe", "isSystem": true,
                                                      "arguments": ["/c", "{depot}\\own.exe", "{target}"]}},
    {"conditionalMask": "UNCONDITIONAL", "command": {"executable": "{depot}\\other.exe", "arguments": ["{target}"]}}]})");
  const struct {
    const char* value;
    bool safe;
  } cases[] = {{"x&calc", false}, {"x|y", false}, {"50%", false}, {"x^y", false}, {"plain words", true}};
  auto object = make_installer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto cmd_starts = child_starts(cmd);
    const auto other_starts = child_starts(other);
    const auto refusals = log_.matching("holds shell syntax").size();
    std::string refusal;
    EXPECT_EQ(object->install_depot(depot(), {{"{target}", c.value}}, {}, false, nullptr, &refusal), c.safe);
    EXPECT_EQ(child_starts(cmd) - cmd_starts, c.safe ? 1u : 0u);
    EXPECT_EQ(child_starts(other) - other_starts, c.safe ? 1u : 0u);
    EXPECT_EQ(log_.matching("holds shell syntax").size() - refusals, c.safe ? 0u : 1u);
    EXPECT_EQ(refusal.find("the value of tag {target} holds shell syntax") != std::string::npos, !c.safe)
        << refusal;
  }
  // The other program gets the value as one argument.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    const auto runs = root_.journal("other.exe");
    return runs.size() == 1 && runs.back()["argv"] == std::vector<std::string>{"plain words"};
  }));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return root_.journal("own.exe").size() == 1; }));
  EXPECT_EQ(root_.journal("own.exe")[0]["argv"], std::vector<std::string>{"plain words"});

  // The runner itself, with a quote that no custom tag could bring in.
  const auto list = launchables(R"([{"conditionalMask": "UNCONDITIONAL", "command":
    {"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{depot}\\own.exe", "{v}"]}}])");
  const auto cmd_starts = child_starts(cmd);
  EXPECT_FALSE(run(*object, list, kLaunchKindInstall, false, install_tags{{{"{v}", "say \"hi\""}}, {}}));
  EXPECT_EQ(child_starts(cmd), cmd_starts);
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Launcher: not launching "));
}

// A system tool starts without the signature check, so what it is handed must be what the
// manifest names: an argument that starts with a placeholder must lie, links and ".." resolved,
// inside that placeholder's folder. Otherwise the launchable is not started and the install
// fails; a checked program judges its own arguments.
TEST_F(LaunchableRunnerTest, AnUncheckedToolGetsOnlyPathsInsideTheirPlaceholdersFolder) {
  const std::string own = product_tool("own.exe");
  const std::string msiexec = (fs::path(system_) / "msiexec.exe").string();
  const std::string cmd = (fs::path(system_) / "cmd.exe").string();
  fs::create_symlink(root_.write_file("Users/bob/evil.msi", "package"), depot_folder_ / "out.msi");
  fs::create_symlink("y.msi", depot_folder_ / "in.msi");
  const struct {
    const char* what;
    std::string command;  // the launchable's command, JSON
    std::string started;  // the executable that starts; empty: nothing starts
  } cases[] = {
      {"a depot file",
       R"({"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{depot}\\x.msi"]})",
       msiexec},
      {"a link to another depot file",
       R"({"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{depot}\\in.msi"]})",
       msiexec},
      {"a link out of the depot",
       R"({"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{depot}\\out.msi"]})",
       ""},
      {"parent elements out of the depot",
       R"({"executable": "{system_dir}\\msiexec.exe", "isSystem": true,
           "arguments": ["/i", "{depot}\\..\\..\\..\\..\\Users\\bob\\evil.msi"]})",
       ""},
      {"a link out of the depot through the interpreter", msi_command("out.msi"), ""},
      {"a checked program", R"({"executable": "{depot}\\own.exe", "arguments": ["{depot}\\out.msi"]})", own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_manifest(R"({"launchables": [{"conditionalMask": "UNCONDITIONAL", "command": )" + c.command +
                   "}]}");
    std::vector<std::size_t> before;
    for (const auto& tool : {msiexec, cmd, own}) before.push_back(child_starts(tool));
    const auto refusals = log_.matching("leaves the folder of its placeholder").size();
    EXPECT_EQ(make_installer()->install_depot(depot(), {}, {}, false, nullptr), !c.started.empty());
    std::size_t i = 0;
    for (const auto& tool : {msiexec, cmd, own})
      EXPECT_EQ(child_starts(tool) - before[i++], tool == c.started ? 1u : 0u) << tool;
    EXPECT_EQ(log_.matching("leaves the folder of its placeholder").size() - refusals,
              c.started.empty() ? 1u : 0u);
  }
}

// A depot file its group may write (0775) is installed for root alone (0755) into a new folder of
// root's that a caller names, so the unchecked command on it finds it as the review judged the path
// that was not there yet, and the install passes.
TEST_F(LaunchableRunnerTest, ADepotFileItsGroupMayWriteIsInstalledForRootAloneAndRuns) {
  const std::string cmd = (fs::path(system_) / "cmd.exe").string();
  depot_file("setup.bat", "setup");
  fs::permissions(depot_folder_ / "setup.bat", static_cast<fs::perms>(0775));
  fs::create_directories(root_ / "Program Files");
  fs::permissions(root_ / "Program Files", static_cast<fs::perms>(0755));
  const fs::path app = root_ / "Program Files/Fresh Tools";  // not there yet
  write_manifest(R"({"files": [{"source": "setup.bat", "destination": "{app}"}],
    "launchables": [{"conditionalMask": "UNCONDITIONAL", "command":
      {"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{app}\\setup.bat"]}}]})");
  std::string refusal;
  EXPECT_TRUE(
      make_installer()->install_depot(depot(), {{"{app}", app.string()}}, {}, false, nullptr, &refusal))
      << refusal;
  EXPECT_EQ(fs::status(app / "setup.bat").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(child_starts(cmd), 1u);
}

// A refusal found once the files are in place (here an unchecked tool's argument that leaves the
// depot through a link, which only the runner's checks judge) takes back what the install made:
// its files and the folders made for them go, the record stays as it was (or absent), nothing
// starts, and the caller is told why.
TEST_F(LaunchableRunnerTest, AnInstallRefusedAfterItsFilesLeavesNothingBehindAndSaysWhy) {
  const std::string msiexec = (fs::path(system_) / "msiexec.exe").string();
  fs::create_symlink(root_.write_file("Users/bob/evil.msi", "package"), depot_folder_ / "out.msi");
  depot_file("setup.bat", "setup");
  const fs::path fresh = fs::path(backend_) / "fresh";
  for (const bool earlier_record : {false, true}) {
    SCOPED_TRACE(earlier_record ? "over an earlier record" : "without a record");
    fs::remove(installation_file());
    std::optional<std::string> record_before;
    if (earlier_record) {
      write_manifest(R"({"files": [{"source": "y.msi", "destination": "{backend_root}"}]})");
      ASSERT_TRUE(make_installer()->install_depot(depot(), {}, {}, false, nullptr));
      record_before = root_.read_file(fs::relative(installation_file(), root_.path()));
    }
    write_manifest(R"({"files": [{"source": "setup.bat", "destination": "{backend_root}\\fresh"}],
      "uninstallCommands": [{"command": {"executable": "{backend_root}\\fresh\\setup.bat"}}],
      "launchables": [{"conditionalMask": "UNCONDITIONAL", "command":
        {"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{depot}\\out.msi"]}}]})");
    const auto starts = child_starts(msiexec);
    std::string refusal;
    EXPECT_FALSE(make_installer()->install_depot(depot(), {}, {}, false, nullptr, &refusal));
    EXPECT_NE(refusal.find("leaves the folder of its placeholder"), std::string::npos) << refusal;
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(child_starts(msiexec), starts);
    if (record_before)
      EXPECT_EQ(root_.read_file(fs::relative(installation_file(), root_.path())), *record_before);
    else
      EXPECT_FALSE(fs::exists(installation_file()));
  }
}

}  // namespace
}  // namespace norv::installer::test
