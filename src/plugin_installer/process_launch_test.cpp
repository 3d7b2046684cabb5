// The two launch functions against real children: standin-tool copies in a fresh system root,
// their journal showing who ran them with what, and the stand-in clock for the polls.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_installer/process_launch.h"
#include "standins/clock.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "testing/without_proc.h"
#include "win/handles.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/sessions.h"
#include "win/thread_description.h"
#include "win/user_tokens.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;

// Runs the tools in the test's own context. The launch reports through the log, so these tests
// read both its return value and its log texts.
class LaunchProgramAndWaitTest : public SystemRootTest {
 protected:
  std::wstring install(const std::string& name) { return root_.install_tool("Tools/" + name).wstring(); }

  // The launch logs this text once per poll, so the count is the number of polls made. The prefix
  // stops before the number, which differs each time.
  static int wait_loop_texts(const LogCapture& log) {
    int count = 0;
    for (const auto& record : log.records())
      if (record.text.rfind("LaunchProgramAndWait(): In wait loop nCounter = ", 0) == 0) ++count;
    return count;
  }
};

// Tells the two failures apart: nothing at the path is found by the existence test, while a folder
// passes that test and fails at the process start.
TEST_F(LaunchProgramAndWaitTest, NothingToStartGivesItsOwnValues) {
  const fs::path folder = root_ / "Tools/folder.exe";
  fs::create_directories(folder);
  struct Case {
    std::wstring path;
    win::DWORD expected;
  } cases[] = {
      {L"", kLaunchProgramMissing},
      {(root_ / "Tools/missing.exe").wstring(), kLaunchProgramMissing},
      {folder.wstring(), kLaunchCreateFailed},  // present, but not a program
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.path).string());
    // A fresh capture for each case, so a text logged by an earlier case cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(LaunchProgramAndWait(c.path, L"/q", 0), c.expected);
    // For the empty path the expected text has two blanks in a row, because the name between them
    // is empty.
    if (c.expected == kLaunchProgramMissing)
      EXPECT_TRUE(log.contains_prefix(spdlog::level::debug, "LaunchProgramAndWait(): " +
                                                                 fs::path(c.path).string() +
                                                                 " executable does not exist"));
    else
      EXPECT_TRUE(log.contains_prefix(spdlog::level::debug, "LaunchProgramAndWait(): ERROR case dwError = "));
  }
}

// The exit code comes back as it is, 3010 included; unlike the launch as a user, this one does not
// fold success codes into 0. The quoted parameter with a blank in it must arrive as one argument.
TEST_F(LaunchProgramAndWaitTest, ReturnsTheChildsExitCodeWithTheArgumentsItWasGiven) {
  struct Case {
    std::string tool;
    win::DWORD exit_code;
    std::wstring parameters;
    std::vector<std::string> argv;
  } cases[] = {
      {"zero.exe", 0, L"/install a.vsto /silent", {"/install", "a.vsto", "/silent"}},
      {"seven.exe", 7, L"", {}},  // the quoted path and one blank
      {"reboot.exe", 3010, L"-add \"C:\\a b.cer\"", {"-add", "C:\\a b.cer"}},
  };
  // Each child ends within the first real second; the three run side by side.
  std::vector<std::future<win::DWORD>> results;
  for (const auto& c : cases) {
    // The script is in place before the launch, as the child may start at once. Each case has its
    // own tool name, so the parallel runs have separate journals.
    root_.script(c.tool, {{"exitCode", c.exit_code}});
    const std::wstring path = install(c.tool);
    // The path is copied because it ends with this loop pass. The case can be held by reference:
    // cases is declared before results, so it outlives the futures, whose destructors wait for
    // their launches.
    results.push_back(std::async(std::launch::async, [path, &c] { return LaunchProgramAndWait(path, c.parameters, 1); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tool);
    // The limit makes a late launch fail under its tool's name instead of blocking in get without
    // a word.
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(results[i].get(), cases[i].exit_code);
    const auto journal = root_.journal(cases[i].tool);
    // One line means the tool was started exactly once.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["argv"], nlohmann::json(cases[i].argv));
  }
}

// Two ways to use up the polls: a child that has ended with 259, which the loop cannot tell from
// STILL_ACTIVE, and one that really is still running. The virtual clock spares the test the real
// minute of sleeping.
TEST_F(LaunchProgramAndWaitTest, StopsWaitingAfterSixtyPollsAndLeavesTheChildRunning) {
  const auto virtual_clock = standins::clock::use_virtual();
  root_.script("exit259.exe", {{"exitCode", 259}});
  // 600000 ms are ten minutes, far beyond the 60 polls of 1000 ms after which the launch gives up.
  root_.script("slow.exe", {{"delayMs", 600000}});
  for (const char* tool : {"exit259.exe", "slow.exe"}) {
    SCOPED_TRACE(tool);
    LogCapture log;
    EXPECT_EQ(LaunchProgramAndWait(install(tool), L"", 0), win::STILL_ACTIVE);
    // The loop logs a poll before it tests the limit, so the sixtieth is logged too.
    EXPECT_EQ(wait_loop_texts(log), 60);
  }
  // The slow child still runs (the virtual polls may end before it has even written its line):
  // end it here.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !root_.journal("slow.exe").empty(); }));
  // The launch has closed its own handles and returns no process id, so the journal is the way to
  // find the child.
  const auto journal = root_.journal("slow.exe");
  ASSERT_EQ(journal.size(), 1u);
  const win::HANDLE child = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, journal[0]["pid"].get<win::DWORD>());
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(win::TerminateProcess(child, 1));
  win::CloseHandle(child);
}

TEST_F(LaunchProgramAndWaitTest, AnOverlongCommandLineStartsNothing) {
  // The length of the path depends on the test's root, so the padding is worked out from it. A
  // path of 56 units gets 200 letters: 2 quotes + 56 + 1 blank + 200 = 259, and 260 with the NUL.
  const std::wstring path = install("long.exe");
  // 2 quotes, 1 blank, the NUL: 259 units fit, 260 do not.
  const std::wstring fits(259 - 4 - path.size() + 1, L'a');
  LogCapture log;
  // One letter more makes 260 units, 261 with the NUL, which is over the buffer of 260.
  EXPECT_EQ(LaunchProgramAndWait(path, fits + L"a", 0), kLaunchCommandLineTooLong);
  // The refused launch goes first, so the empty journal shows that it started nothing; the single
  // line after the second launch belongs to the one that fits.
  EXPECT_TRUE(root_.journal("long.exe").empty());
  EXPECT_EQ(LaunchProgramAndWait(path, fits, 0), 0u);
  EXPECT_EQ(root_.journal("long.exe").size(), 1u);
}

// Launches as the console user, asked for by the installer running as SYSTEM.
class LaunchProgramAsUserTest : public SystemRootTest {
 protected:
  // The identity is set first because asking for a session's user token is reserved to SYSTEM. If
  // the query fails, the assertion keeps the test body from running.
  void SetUp() override {
    root_.run_as("SYSTEM");
    ASSERT_TRUE(win::WTSQueryUserToken(1, &token_));
  }
  // Runs even when SetUp failed, hence the test for null. The launches borrow the token and leave
  // it open, so it is closed here.
  void TearDown() override {
    if (token_ != nullptr) win::CloseHandle(token_);
  }

  // A thread that does not impersonate has no token of its own, so opening it fails. Passing TRUE
  // has the access checked against the process rather than the impersonated user, who might be
  // denied.
  static bool impersonating() {
    win::HANDLE thread_token = nullptr;
    if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, win::TRUE, &thread_token)) return false;
    win::CloseHandle(thread_token);
    return true;
  }

  win::HANDLE token_ = nullptr;
};

// The arguments are checked before the token is used, so impersonation never begins.
TEST_F(LaunchProgramAsUserTest, BothArgumentsNullIsRefused) {
  EXPECT_EQ(LaunchProgramAsUserAndWait(nullptr, nullptr, token_), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(impersonating());
}

TEST_F(LaunchProgramAsUserTest, ExitCodesReadAsResults) {
  const std::wstring tool = root_.install_tool("Tools/VSTOInstaller.exe").wstring();
  // The tool's arguments choose its exit code: 0 unless one of the listed words occurs.
  root_.script("vstoinstaller.exe", {{"exitCode", 0},
                                     {"cases",
                                      {{{"argsContain", "one"}, {"exitCode", 1}},
                                       {{"argsContain", "reboot"}, {"exitCode", 3010}},
                                       {{"argsContain", "missing"}, {"exitCode", "0x80070002"}}}}});
  struct Case {
    const wchar_t* parameters;
    // As signed 32-bit numbers 1 and 3010 are positive and become 0, while 0x80070002 has the top
    // bit set, is negative and comes back unchanged.
    win::DWORD expected;
  } cases[] = {{L"one", 0}, {L"reboot", 0}, {L"missing", 0x80070002u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.parameters).string());
    EXPECT_EQ(LaunchProgramAsUserAndWait(tool.c_str(), c.parameters, token_), c.expected);
    EXPECT_FALSE(impersonating());
  }
  // A null application: the parameters alone are the command line.
  const std::wstring command_line = L"\"" + tool + L"\" one two";
  // The arguments contain "one", so the tool ends with 1, which again reads as success.
  EXPECT_EQ(LaunchProgramAsUserAndWait(nullptr, command_line.c_str(), token_), 0u);

  const auto journal = root_.journal("vstoinstaller.exe");
  // Three runs from the table and the one without an application.
  ASSERT_EQ(journal.size(), 4u);
  // The installer runs as SYSTEM, so alice and session 1 can only come from the token.
  for (const auto& run : journal) {
    EXPECT_EQ(run["identity"], "alice");
    EXPECT_EQ(run["session"], 1);
  }
  // The quoted path became the program's name, so the journal lists just what follows it.
  EXPECT_EQ(journal[3]["argv"], nlohmann::json({"one", "two"}));
}

// The marker is set in the installer's environment around the launch. The child's block is built
// from the token without inheriting, so the marker must not reach the child.
TEST_F(LaunchProgramAsUserTest, TheChildGetsTheUsersEnvironmentOnly) {
  const fs::path dump = root_ / "env.txt";
  const fs::path program = root_.write_file("Tools/dump-env", "#!/bin/sh\nenv > \"$1\"\n");
  // Read permission is needed besides execute, since the shell opens the script file itself.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  ::setenv("NORV_LAUNCH_TEST_MARKER", "installer-only", 1);
  // Quoted so that a root with blanks in its path still arrives as the single argument $1.
  const std::wstring parameters = L"\"" + dump.wstring() + L"\"";
  EXPECT_EQ(LaunchProgramAsUserAndWait(program.wstring().c_str(), parameters.c_str(), token_), 0u);
  ::unsetenv("NORV_LAUNCH_TEST_MARKER");
  // The launch waits for the child's end, so the dump is complete by now.
  const std::string environment = root_.read_file("env.txt");
  EXPECT_NE(environment.find("NORV_IDENTITY=alice\n"), std::string::npos);
  // The line end in the searched text keeps a longer value, such as 10, from matching.
  EXPECT_NE(environment.find("NORV_SESSION=1\n"), std::string::npos);
  EXPECT_EQ(environment.find("NORV_LAUNCH_TEST_MARKER"), std::string::npos);
}

// Fails the launch at different steps: at the impersonation, at the process start by an armed
// fault, and at the process start for want of a file. Each must hand back its own error and leave
// the thread as itself.
TEST_F(LaunchProgramAsUserTest, AFailingStepGivesItsErrorAndEndsImpersonation) {
  const std::wstring tool = root_.install_tool("Tools/VSTOInstaller.exe").wstring();
  {
    // Not a token: the impersonation fails.
    EXPECT_NE(LaunchProgramAsUserAndWait(tool.c_str(), L"/q", win::INVALID_HANDLE_VALUE), 0u);
    EXPECT_FALSE(impersonating());
  }
  {
    // Armed for one call, so the launch after this block meets no fault. The error must survive
    // the logging that follows a failed start.
    const auto armed = standins::faults::arm(standins::faults::process_create, {.times = 1, .error = 1314});
    EXPECT_EQ(LaunchProgramAsUserAndWait(tool.c_str(), L"/q", token_), 1314u);
    EXPECT_FALSE(impersonating());
  }
  const std::wstring missing = (root_ / "Tools/missing.exe").wstring();
  // This launch makes no existence test of its own, so a missing file shows as the start's error
  // and not as kLaunchProgramMissing.
  EXPECT_EQ(LaunchProgramAsUserAndWait(missing.c_str(), L"/q", token_), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(impersonating());
  // None of the failed launches reached the tool.
  EXPECT_TRUE(root_.journal("vstoinstaller.exe").empty());
}

// Starts from the descriptor of a checked program, both launches, where /proc is not mounted (a
// container or a mount namespace without it): the file held open starts, whatever the path names
// by then, and a script, which would need /dev/fd, is refused with a clear error.
class LaunchFromDescriptorTest : public SystemRootTest {
 protected:
  // Only the identity is set here; the tests ask for a user token themselves where they need one.
  void SetUp() override { root_.run_as("SYSTEM"); }

  // Opens `program` as the payload check would, then puts another program at its path.
  int open_then_replace(const fs::path& program) {
    // Opened before the rename: a descriptor stays with its file, not with the name, so it still
    // leads to the original program afterwards.
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this method must return
    // the descriptor.
    EXPECT_GE(fd, 0) << program;
    fs::rename(program, program.string() + ".checked");
    // The replacement ends with 9, so a launch that went by the path would give a result other
    // than the held tool's.
    root_.write_file(fs::relative(program, root_.path()), "#!/bin/sh\nexit 9\n");
    // Made executable, so that a start by path would succeed and be noticed rather than fail.
    fs::permissions(program, fs::perms(0755));
    return fd;
  }
};

TEST_F(LaunchFromDescriptorTest, BothLaunchesStartTheHeldFileWithoutProc) {
  const fs::path tool = root_.install_tool("Tools/VSTOInstaller.exe");
  // A negative code is used because both launches return it unchanged; the launch as a user would
  // turn a positive one into 0, hiding which program ran.
  root_.script("vstoinstaller.exe", {{"exitCode", "0x80070002"}});
  const int fd = open_then_replace(tool);
  win::DWORD own = 0, as_user = 0;
  // The results go to variables outside, where they are checked once the call is over. A failed
  // assertion inside leaves just the lambda; as_user then stays 0 and the check below fails.
  const auto refused = testing_support::RunWithoutProc([&] {
    own = LaunchProgramAndWait(tool.wstring(), L"/install a.vsto", 0, fd);
    win::HANDLE token = nullptr;
    ASSERT_TRUE(win::WTSQueryUserToken(1, &token));
    as_user = LaunchProgramAsUserAndWait(tool.wstring().c_str(), L"/install b.vsto", token, fd);
    win::CloseHandle(token);
  });
  ::close(fd);
  // Skips, with the reason given, where the run without /proc could not be made. The descriptor is
  // closed by then.
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_EQ(own, 0x80070002u);
  EXPECT_EQ(as_user, 0x80070002u);
  const auto journal = root_.journal("vstoinstaller.exe");
  // Two lines from the held tool, in launch order: first the installer's own run, then the user's.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({"/install", "a.vsto"}));
  EXPECT_EQ(journal[0]["identity"], "SYSTEM");
  EXPECT_EQ(journal[1]["argv"], nlohmann::json({"/install", "b.vsto"}));
  EXPECT_EQ(journal[1]["identity"], "alice");
}

// The checked descriptor is the launch's business: a program started from it, by either launch,
// holds no descriptor besides its standard streams, so neither it nor anything it starts keeps the
// file open. A script, whose interpreter reads it through the descriptor, still runs.
TEST_F(LaunchFromDescriptorTest, AProgramHoldsNoDescriptorOfItsFileAndAScriptStillRuns) {
  const fs::path tool = root_.install_tool("Tools/VSTOInstaller.exe");
  // The tool writes the list of its descriptors to a file named after its first argument, so the
  // two launches leave descriptors-own and descriptors-user.
  root_.script("vstoinstaller.exe",
               {{"effects", {{{"descriptors_write", {{"path", (root_ / "descriptors-${arg1}").string()}}}}}}});
  const int fd = ::open(tool.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LaunchProgramAndWait(tool.wstring(), L"own", 0, fd), 0u);
  win::HANDLE token = nullptr;
  ASSERT_TRUE(win::WTSQueryUserToken(1, &token));
  EXPECT_EQ(LaunchProgramAsUserAndWait(tool.wstring().c_str(), L"user", token, fd), 0u);
  win::CloseHandle(token);
  ::close(fd);
  for (const char* launch : {"own", "user"}) {
    SCOPED_TRACE(launch);
    // Checked before the content, so that the empty text below means an empty list and not a list
    // never written.
    ASSERT_TRUE(fs::exists(root_ / (std::string("descriptors-") + launch)));
    EXPECT_EQ(root_.read_file(std::string("descriptors-") + launch), "");
  }

  // The first line names the interpreter, which has to read the script through the descriptor;
  // exit code 5 shows that it did.
  const fs::path script = root_.write_file("Tools/setup.cmd", "#!/bin/sh\nexit 5\n");
  fs::permissions(script, fs::perms(0755));
  const int script_fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(script_fd, 0);
  EXPECT_EQ(LaunchProgramAndWait(script.wstring(), L"", 0, script_fd), 5u);
  ::close(script_fd);
}

TEST_F(LaunchFromDescriptorTest, AScriptWithoutDevFdIsRefusedWithAClearError) {
  const fs::path script = root_.write_file("Tools/setup.cmd", "#!/bin/sh\nexit 0\n");
  fs::permissions(script, fs::perms(0755));
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // One capture serves both launches; the function name at the start of each text tells them
  // apart.
  LogCapture log;
  win::DWORD own = 0, as_user = 0;
  const auto refused = testing_support::RunWithoutProc([&] {
    own = LaunchProgramAndWait(script.wstring(), L"", 0, fd);
    win::HANDLE token = nullptr;
    ASSERT_TRUE(win::WTSQueryUserToken(1, &token));
    as_user = LaunchProgramAsUserAndWait(script.wstring().c_str(), L"", token, fd);
    win::CloseHandle(token);
  });
  ::close(fd);
  if (refused) GTEST_SKIP() << *refused;
  // The same refusal shows differently: the first launch has one value for any failed start, the
  // second returns the Windows error itself.
  EXPECT_EQ(own, kLaunchCreateFailed);
  EXPECT_EQ(as_user, win::ERROR_NOT_SUPPORTED);
  const std::string clear = script.string() + " is a script; started from its checked file it needs /dev/fd";
  EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "LaunchProgramAndWait(): " + clear));
  EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "LaunchProgramAsUserAndWait(): " + clear));
  // The number is printed in hexadecimal: ERROR_NOT_SUPPORTED is 50, which is 32 there. It also
  // shows that logging the clear error did not disturb the last error.
  EXPECT_TRUE(log.contains_prefix(spdlog::level::debug, "LaunchProgramAndWait(): ERROR case dwError = 32"));
}

}  // namespace
