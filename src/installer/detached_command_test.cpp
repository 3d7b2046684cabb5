/*
 * Drives installer::run_command_detached with scripted tools in a temporary system root and judges
 * it by the tools' journal, the captured log and the files they write. The tests cover which
 * executables may start, how arguments arrive, when the call returns, and under which identity the
 * child runs. Tests that must catch a child still running hold it on a named event and set that
 * event once they have looked. The console user route is tried as SYSTEM, and after failed starts
 * the calling thread must be free of impersonation.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer/installer.h"
#include "installer/installer_test_support.h"
#include "platform/machine_record_patch.h"
#include "platform/paths/paths.h"
#include "standins/faults.h"
#include "testing/process_ends.h"
#include "testing/waits.h"
#include "win/last_error.h"
#include "win/thread_description.h"
#include "win/user_tokens.h"

namespace norv::installer::test {
namespace {

using norv::protocol::installer::CommandLine;

// Builds the launchable's command; `is_system` is the mark that the system folder cases set, and
// it is off unless asked for.
CommandLine command(const std::string& executable, std::vector<std::string> arguments = {},
                    bool is_system = false) {
  CommandLine line;
  line.set_executable(executable);
  for (auto& argument : arguments) line.add_arguments(std::move(argument));
  line.set_is_system(is_system);
  return line;
}

// Whether the calling thread impersonates anyone.
bool impersonating() {
  win::HANDLE token = nullptr;
  // The call fails when the thread carries no token of its own, which is the state expected after
  // each console user start.
  if (!win::OpenThreadToken(win::GetCurrentThread(), 0, win::TRUE, &token)) return false;
  win::CloseHandle(token);
  return true;
}

// The NAME=value entries of a running process's environment.
std::vector<std::string> environment_of(int pid) {
  // The kernel separates the entries with zero bytes, hence the delimiter below. The process must
  // still be running, since its /proc folder goes away with it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// Matches the start of an entry, so "NAME=" finds the variable whatever its value and "NAME=value"
// also checks the value.
bool holds(const std::vector<std::string>& entries, const std::string& prefix) {
  for (const auto& entry : entries)
    if (entry.rfind(prefix, 0) == 0) return true;
  return false;
}

class DetachedCommandTest : public LaunchTest {
 protected:
  std::filesystem::path system_folder() const { return norv::paths::system_dir(); }
};

TEST_F(DetachedCommandTest, OnlyCheckedOrSystemFolderCommandsRun) {
  const auto own = tool("Program Files/NorvCorvidaPlus/own.exe", signer::product);
  const auto other = tool("Program Files/Fenwick/other.exe", signer::other_publisher);
  const auto in_system = tool(system_folder() / "sysutil.exe", signer::none);
  const auto outside = tool("ProgramData/sysutil2.exe", signer::none);
  // The text begins with the system folder but climbs out of it again, so a check on the leading
  // text alone would accept it.
  const std::string escaping = (system_folder() / ".." / ".." / "ProgramData" / "sysutil2.exe").string();

  // One command with its expected outcome: either the tool that must appear in the journal or the
  // log line that explains the refusal.
  struct Case {
    const char* name;
    CommandLine line;
    std::string journal_tool;  // empty: nothing may start
    std::string log_line;      // at info or error level
  };
  const std::vector<Case> cases = {
      {"empty", command(""), "",
       "run_command_detached(): executable  is empty. Not executing the command.\n"},
      {"empty system", command("", {}, true), "",
       "run_command_detached(): executable  is empty. Not executing the command.\n"},
      {"own publisher", command(own.string(), {"/x"}), "own.exe", ""},
      {"other publisher", command(other.string()), "",
       "run_command_detached(): executable " + other.string() +
           " contains non approved certificate. Rejecting it.\n"},
      {"system folder", command(in_system.string(), {}, true), "sysutil.exe", ""},
      {"system mark outside the folder", command(outside.string(), {}, true), "",
       "run_command_detached(): executable " + outside.string() +
           " contains non approved certificate. Rejecting it.\n"},
      {"system mark escaping the folder", command(escaping, {}, true), "",
       "run_command_detached(): executable " + escaping +
           " contains non approved certificate. Rejecting it.\n"},
      {"unsigned without the mark", command(in_system.string()), "",
       "run_command_detached(): executable " + in_system.string() +
           " contains non approved certificate. Rejecting it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal grows over the whole loop, so each case is measured against its size just before
    // the call.
    const auto before = root_.journal().size();
    // Waiting for the child means its journal line is already there when the journal is read next.
    installer::run_command_detached(c.line, false, true);
    const auto journal = root_.journal();
    if (c.journal_tool.empty()) {
      EXPECT_EQ(journal.size(), before);
    } else {
      ASSERT_EQ(journal.size(), before + 1);
      EXPECT_EQ(journal.back()["tool"], c.journal_tool);
    }
    // An empty executable is logged at info level and a rejected one at error level, so either
    // level is accepted.
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log_.contains(spdlog::level::info, c.log_line) ||
                  log_.contains(spdlog::level::err, c.log_line));
    }
  }
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Status is 1, return code 0\n"));
}

TEST_F(DetachedCommandTest, EachArgumentArrivesWhole) {
  const auto own = tool("Program Files/NorvCorvidaPlus/own.exe", signer::product);
  // A blank, quote marks and shell characters would each be split, stripped or interpreted if the
  // arguments passed through a shell or a joined command line.
  installer::run_command_detached(command(own.string(), {"a b", "\"q\"", "x;y&z"}), false, true);
  const auto journal = root_.journal("own.exe");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["argv"], (std::vector<std::string>{"a b", "\"q\"", "x;y&z"}));
  EXPECT_TRUE(
      log_.contains(spdlog::level::info, "Launching Detached: \"" + own.string() + "\" a b \"q\" x;y&z\n"));
}

// The tool blocks on an event the test holds, then writes a file: whether the call returned
// before or after the child's end is plain to see.
TEST_F(DetachedCommandTest, WaitReturnsAfterTheChildsEndAndNoWaitAtOnce) {
  const auto own = tool("Program Files/NorvCorvidaPlus/own.exe", signer::product);
  const auto done = root_ / "done.txt";
  root_.script("own.exe", {{"effects",
                            {{{"wait_event", {{"name", "Global\\norv-test-release"}}}},
                             {{"file_write", {{"path", done.string()}, {"text", "done"}}}}}}});
  // Both routes have their own waiting code, so each is run without and then with a wait.
  for (const bool as_console_user : {false, true}) {
    SCOPED_TRACE(as_console_user ? "console user" : "child");
    // The console user's token can be had only as SYSTEM; the child route runs first, under the
    // default identity.
    if (as_console_user) root_.run_as("SYSTEM");
    // A file left by the previous pass would make the check for a still waiting child fail.
    std::filesystem::remove(done);
    {
      // The inner scope ends this event object before a second one with the same name is made for
      // the waiting call.
      release_event release(L"Global\\norv-test-release");
      installer::run_command_detached(command(own.string()), as_console_user, false);
      EXPECT_FALSE(std::filesystem::exists(done));  // returned while the child still waits
      release.set();
      EXPECT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(done); }));
    }

    std::filesystem::remove(done);
    // The journal keeps earlier starts: in the first pass one line is there already and the test
    // waits for 2, in the second pass three are there and it waits for 4.
    const auto started = root_.journal("own.exe").size() + 1;
    release_event release(L"Global\\norv-test-release");
    // Written by the caller thread and read by the test thread while both run, so it has to be
    // atomic.
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      installer::run_command_detached(command(own.string()), as_console_user, true);
      returned = true;
    });
    // No return before the join (a joinable thread would abort the test with its child waiting).
    EXPECT_TRUE(testing_support::WaitUntil([&] { return root_.journal("own.exe").size() == started; }));
    EXPECT_FALSE(returned.load());  // the child cannot end before the event is set
    release.set();
    const bool ended = testing_support::WaitUntil([&] { return returned.load(); });
    caller.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::filesystem::exists(done));  // the child ended before the call returned
  }
  // This is the console user route's wording; the child route puts its return code on a line that
  // begins with "Status is".
  EXPECT_TRUE(log_.contains(spdlog::level::info, "return code 0\n"));
}

TEST_F(DetachedCommandTest, AsSystemTheCommandRunsAsTheConsoleUserInHisSessionAndFolder) {
  const auto own = tool("Program Files/NorvCorvidaPlus/bin/own.exe", signer::product);
  // The scripted wait keeps the child alive long enough for its environment to be read from /proc.
  root_.script("own.exe", {{"effects", {{{"wait_event", {{"name", "Global\\norv-test-release"}}}}}}});
  ::setenv("NORV_TEST_CALLER_ONLY", "1", 1);  // the caller's environment must not reach the child
  root_.run_as("SYSTEM");
  release_event release(L"Global\\norv-test-release");

  installer::run_command_detached(command(own.string(), {"a b"}), true, false);
  // The call returned without waiting while the child still runs, so the revert cannot depend on
  // the child's end.
  EXPECT_FALSE(impersonating());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("own.exe").size() == 1; }));
  const auto line = root_.journal("own.exe")[0];
  // The child journals before it opens the event: one that opened it only after the test let go
  // would make a new one that nobody sets, and wait for ever. The test holds the event until the
  // child's end.
  testing_support::awaited_process child(line["pid"].get<pid_t>());
  // The caller is SYSTEM, so "alice" and session 1 can only come from the console user's token.
  EXPECT_EQ(line["identity"], "alice");
  EXPECT_EQ(line["session"], 1);
  EXPECT_EQ(line["cwd"], own.parent_path().string());
  EXPECT_EQ(line["argv"], (std::vector<std::string>{"a b"}));
  // Has to come before the release, because a child that has ended no longer has an environment to
  // read.
  const auto environment = environment_of(line["pid"].get<int>());
  release.set();
  EXPECT_TRUE(child.wait_for_end()) << "the child did not end once its event was set";
  ::unsetenv("NORV_TEST_CALLER_ONLY");
  EXPECT_TRUE(holds(environment, "NORV_IDENTITY=alice"));
  EXPECT_TRUE(holds(environment, "NORV_SESSION=1"));
  // Absent because the child gets the entries of the user's own block in place of the caller's
  // environment.
  EXPECT_FALSE(holds(environment, "NORV_TEST_CALLER_ONLY="));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Creating environemnt block...\n"));
  // The logged text shows "a b" without quotes and ends with a blank, so it cannot be split back
  // into arguments; the journal's argv above is the real proof.
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Full command: " + own.string() + " a b \n"));
}

// Walks through three failures in turn: a caller that is not SYSTEM, a process creation that
// fails, and a machine whose sessions are all disconnected.
TEST_F(DetachedCommandTest, FailedConsoleUserStartsStartNothingAndLeaveNoImpersonation) {
  const auto own = tool("Program Files/NorvCorvidaPlus/own.exe", signer::product);
  const std::string no_user = "Can't run command, since there is no console user!\n";

  // Not SYSTEM: the user's token is out of reach.
  installer::run_command_detached(command(own.string()), true, true);
  EXPECT_TRUE(log_.contains(spdlog::level::err, no_user));

  root_.run_as("SYSTEM");
  {
    // The fault is armed only within this scope. Token, impersonation and environment block
    // succeed first, so this is the one case that fails while the thread is impersonating.
    auto fault = standins::faults::arm(standins::faults::process_create, {});
    installer::run_command_detached(command(own.string()), true, true);
  }
  EXPECT_FALSE(impersonating());
  EXPECT_TRUE(
      log_.contains_prefix(spdlog::level::err, "Failed to launch application " + own.string() + " as user "));

  // Alice keeps her session 1, but it is disconnected like session 0, so even SYSTEM finds no
  // console user.
  norv::platform::testing::patch_machine_record(
      {{"sessions",
        {{{"id", 0}, {"state", "disconnected"}},
         {{"id", 1}, {"state", "disconnected"}, {"user", "alice"}}}}});
  installer::run_command_detached(command(own.string()), true, true);
  EXPECT_FALSE(impersonating());
  // The first and third calls log this line; the second had a user and logged the failed launch
  // instead, which makes two.
  EXPECT_EQ(log_.matching(no_user).size(), 2u);
  // Checked once at the end, for all three calls: none of them let the tool run.
  EXPECT_TRUE(root_.journal("own.exe").empty());
}

}  // namespace
}  // namespace norv::installer::test
