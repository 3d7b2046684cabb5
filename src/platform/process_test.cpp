/*
 * Exercises Process from its command line and environment text up to real child processes, started
 * inside a temporary system root. The fixture installs a helper tool there for each test; a
 * scripted exit code or an armed fault shapes what a start does, and the tool's journal then shows
 * what reached the child or, by staying empty, that the tool did not run. Captured log lines are
 * the evidence for refusals and skipped entries. Where a child's output is read, it is read to its
 * end before wait, so a full pipe cannot block the child.
 */
#include "platform/process.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/last_error.h"
#include "win/pipes.h"
#include "win/user_tokens.h"

namespace {

using norv::platform::Process;
using Stream = norv::platform::Process::Stream;

class ProcessTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { tool_ = root_.install_tool("Windows/System32/norvtest_helper.exe").string(); }
  // setenv changes the whole test process, so the variable must not outlive the one test that sets
  // it.
  void TearDown() override { unsetenv("NORV_PROCESS_TEST_A"); }

  // All a channel's read end gives until the child closes its end.
  static std::string read_all(const std::shared_ptr<norv::platform::Channel>& channel) {
    // ReadFile fails once the pipe is empty and its write end is closed everywhere, which ends the
    // loop; a copy of that end still open in this process would keep it waiting.
    std::string out;
    char buffer[256];
    win::DWORD got = 0;
    while (win::ReadFile(channel->handle(0), buffer, sizeof buffer, &got, nullptr)) out.append(buffer, got);
    return out;
  }

  std::string tool_;
  testing_support::LogCapture log_;
};

TEST_F(ProcessTest, CommandLineIsTheQuotedPathAndEachArgumentAfterABlank) {
  // The second case ends in a blank: an empty argument adds its separator and no text.
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{}, R"("C:\x\regsvr32.exe")"},
      {{"/s", ""}, R"("C:\x\regsvr32.exe" /s )"},
      {{"/u", "/s", R"("C:\Program Files\a.dll")"}, R"("C:\x\regsvr32.exe" /u /s "C:\Program Files\a.dll")"},
      {{"a b"}, R"("C:\x\regsvr32.exe" a b)"},  // not quoted for the log
  };
  for (const auto& c : cases) {
    Process process(R"(C:\x\regsvr32.exe)");
    for (const auto& a : c.arguments) process.addArgument(a);
    EXPECT_EQ(process.getCommandLine(), c.expected);
  }
}

TEST_F(ProcessTest, ParsingABlockKeepsTheFirstOfANameAndSkipsHiddenEntries) {
  // Of the four entries, A=1 is kept, =D:=D:\x has its first equals sign at position 0 and is
  // skipped, B= gives an empty value, and A=2 comes too late. The late A is dropped without a
  // warning, hence the count of one below.
  const wchar_t block[] = L"A=1\0=D:=D:\\x\0B=\0A=2\0\0";
  const auto parsed = Process::parseEnvironment(block);
  EXPECT_EQ(parsed, (Process::Environment{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(log_.matching("Skipped malformed or hidden environment variable").size(), 1u);
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn, "Skipped malformed or hidden environment variable: =D:=D:\\x"));

  EXPECT_TRUE(Process::parseEnvironment(L"\0").empty());
  EXPECT_EQ(Process::parseEnvironment(L"NOEQUALS\0C=3\0\0"), (Process::Environment{{"C", "3"}}));
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn, "Skipped malformed or hidden environment variable: NOEQUALS"));
}

TEST_F(ProcessTest, BuildingTheEnvironmentMergesTheBaseOverTheMap) {
  Process plain(tool_);
  EXPECT_TRUE(plain.buildEnvironment(nullptr).empty());  // nothing read, the child inherits

  setenv("NORV_PROCESS_TEST_A", "1", 1);
  Process process(tool_);
  process.setEnvironmentVariable("NORV_PROCESS_TEST_A", "9");
  process.setEnvironmentVariable("NORV_PROCESS_TEST_Z", "1");
  const std::wstring block = process.buildEnvironment(nullptr);
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
  const auto parsed = Process::parseEnvironment(block.c_str());
  EXPECT_EQ(parsed.at("NORV_PROCESS_TEST_A"), "1");  // the base's value wins
  EXPECT_EQ(parsed.at("NORV_PROCESS_TEST_Z"), "1");  // a name the base lacks survives
  // Searching with the NUL included checks where the entry ends, so a value such as 10 would not
  // pass for 1.
  EXPECT_NE(block.find(std::wstring(L"NORV_PROCESS_TEST_Z=1") + L'\0'), std::wstring::npos);

  // A user's block is that user's environment, not the caller's.
  const win::HANDLE bob = standins::make_account_token("bob", win::TokenPrimary);
  Process as_bob(tool_);
  as_bob.setEnvironmentVariable("USERNAME", "ignored");
  as_bob.setEnvironmentVariable("NORV_PROCESS_TEST_Z", "2");
  const auto bobs = Process::parseEnvironment(as_bob.buildEnvironment(bob).c_str());
  win::CloseHandle(bob);
  EXPECT_EQ(bobs.at("USERNAME"), "bob");
  EXPECT_EQ(bobs.at("NORV_PROCESS_TEST_Z"), "2");
  // The variable is still set to 1 in this process, so its absence shows that the base came from
  // bob's token.
  EXPECT_EQ(bobs.count("NORV_PROCESS_TEST_A"), 0u);
}

TEST_F(ProcessTest, AnArgumentWithABlankArrivesAsOneArgument) {
  Process process(tool_);
  process.addArgument("a b");
  ASSERT_TRUE(process.spawn(false, {Stream::Stdout}));
  const auto out = process.getChannel(Stream::Stdout);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->isOpen(0));   // the parent's end
  EXPECT_FALSE(out->isOpen(1));  // the child's end, closed here after the start
  EXPECT_EQ(process.getChannel(Stream::Stdin), nullptr);
  EXPECT_EQ(process.getChannel(Stream::Stderr), nullptr);
  EXPECT_EQ(read_all(out), "1\n");
  // Reading the output to its end does not collect an exit code: 0xFFFFFFFF stands until wait has
  // succeeded.
  EXPECT_EQ(process.getExitCode(), 0xFFFFFFFFu);  // not waited for yet
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(process.getExitCode(), 0u);
  EXPECT_EQ(root_.journal("norvtest_helper.exe").at(0)["argv"], nlohmann::json({"a b"}));
}

TEST_F(ProcessTest, FullExitCodesReachGetExitCode) {
  // Neither code fits in eight bits: cut to a byte, 3010 would read as 194 and 0x80070002 as 2.
  for (const std::uint32_t code : {3010u, 0x80070002u}) {
    root_.script("norvtest_helper.exe", {{"exitCode", code}});
    Process process(tool_);
    ASSERT_TRUE(process.spawn(false, {}));
    ASSERT_TRUE(process.wait());
    EXPECT_EQ(process.getExitCode(), code);
  }
}

TEST_F(ProcessTest, StdinChannelFeedsTheChild) {
  Process process("/bin/cat");
  ASSERT_TRUE(process.spawn(false, {Stream::Stdin, Stream::Stdout, Stream::Stdin}));
  const auto in = process.getChannel(Stream::Stdin);
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(in->isOpen(0));
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(in->handle(1), "hello", 5, &written, nullptr));
  // cat ends when its input ends, so this close has to come before read_all, which would otherwise
  // wait for an end that does not come.
  EXPECT_TRUE(in->close(1));
  EXPECT_FALSE(in->close(1));  // already closed
  EXPECT_EQ(read_all(process.getChannel(Stream::Stdout)), "hello");
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(process.getExitCode(), 0u);
}

TEST_F(ProcessTest, TheEnvironmentMapReachesTheChild) {
  Process process("/usr/bin/env");
  process.setEnvironmentVariable("NORV_PROCESS_TEST_MARK", "x y");
  ASSERT_TRUE(process.spawn(false, {Stream::Stdout}));
  const std::string out = read_all(process.getChannel(Stream::Stdout));
  ASSERT_TRUE(process.wait());
  // The newlines pin a whole line, and the leading one needs another variable printed before it,
  // so the base environment must have arrived as well.
  EXPECT_NE(out.find("\nNORV_PROCESS_TEST_MARK=x y\n"), std::string::npos);
}

TEST_F(ProcessTest, WaitingWithoutAStartFails) {
  Process process(tool_);
  EXPECT_EQ(process.getExitCode(), 0xFFFFFFFFu);
  EXPECT_FALSE(process.wait());
  EXPECT_EQ(process.getExitCode(), 0xFFFFFFFFu);
}

TEST_F(ProcessTest, InvalidTextThrowsBeforeAnythingStarts) {
  {
    Process process(tool_);
    process.addArgument("ok");
    process.addArgument("bad \xFF byte");
    // The byte 0xFF cannot occur in UTF-8. The checks after the throw show that neither a channel
    // nor a process handle was left behind.
    EXPECT_THROW(process.spawn(false, {Stream::Stdout}), std::range_error);
    EXPECT_EQ(process.getChannel(Stream::Stdout), nullptr);
    EXPECT_EQ(process.getProcessInformation().hProcess, nullptr);
  }
  {
    // C0 80 is an overlong form of NUL, which strict UTF-8 forbids.
    Process process(tool_ + "\xC0\x80");
    EXPECT_THROW(process.spawn(false, {}), std::range_error);
  }
  EXPECT_TRUE(root_.journal().empty());
}

TEST_F(ProcessTest, AMissingProgramFailsWithErrorTwoAndNoChannels) {
  Process process(R"(C:\Program Files\Norrvale\missing.exe)");
  win::SetLastError(0);
  EXPECT_FALSE(process.spawn(false, {Stream::Stdin, Stream::Stdout, Stream::Stderr}));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(process.getChannel(Stream::Stdin), nullptr);
  EXPECT_EQ(process.getChannel(Stream::Stdout), nullptr);
  EXPECT_EQ(process.getChannel(Stream::Stderr), nullptr);
}

TEST_F(ProcessTest, ARefusedStartReportsTheFaultPointsErrorAndStartsNothing) {
  struct Case {
    // The first spec names the tool and leaves the error to its default, expected to be file not
    // found; the second has no pattern and sets its own error.
    standins::faults::spec how;
    win::DWORD error;
  } cases[] = {{{.match = "*/norvtest_helper.exe", .times = 1}, win::ERROR_FILE_NOT_FOUND},
               {{.times = 1, .error = win::ERROR_ACCESS_DENIED}, win::ERROR_ACCESS_DENIED}};
  for (const auto& c : cases) {
    const auto armed = standins::faults::arm(standins::faults::process_create, c.how);
    Process refused(tool_);
    win::SetLastError(0);
    EXPECT_FALSE(refused.spawn(false, {Stream::Stdout}));
    EXPECT_EQ(win::GetLastError(), c.error);
    EXPECT_EQ(refused.getChannel(Stream::Stdout), nullptr);
    Process next(tool_);  // the one failure is used up
    ASSERT_TRUE(next.spawn(false, {}));
    ASSERT_TRUE(next.wait());
  }
  // Two rounds with one refused and one good start each: two lines mean the refused ones did not
  // run.
  EXPECT_EQ(root_.journal("norvtest_helper.exe").size(), 2u);
}

TEST_F(ProcessTest, WindowsPathsOfTheProgramMapIntoTheRoot) {
  // The tool was installed as Windows/System32/norvtest_helper.exe, so the lookup has to ignore
  // the case of folder and file names.
  Process process(R"(C:\WINDOWS\System32\NORVTEST_HELPER.EXE)");
  ASSERT_TRUE(process.spawn(false, {}));
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(root_.journal("norvtest_helper.exe").size(), 1u);
}

TEST_F(ProcessTest, DetachedStartsInALoopLeaveNoZombie) {
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 10; ++i) {
    Process process(tool_);
    process.addArgument(std::to_string(i));
    ASSERT_TRUE(process.spawn(true, {}));
    pids.push_back(process.getProcessInformation().dwProcessId);
  }  // each Process ends without waiting for its child
  for (const auto pid : pids)
    EXPECT_TRUE(testing_support::WaitUntil([pid] {
      // A zombie keeps its /proc entry until it is reaped, so the entry's disappearance proves
      // more than the child's exit.
      return !std::filesystem::exists("/proc/" + std::to_string(pid));
    })) << "pid "
        << pid << " stayed";
  EXPECT_EQ(root_.journal("norvtest_helper.exe").size(), pids.size());
}

TEST_F(ProcessTest, UserSessionStartRunsAsTheServiceInTheActiveSession) {
  root_.run_as("SYSTEM");
  for (const bool detached : {false, true}) {
    Process process(tool_);
    process.addArgument(detached ? "detached" : "attached");
    ASSERT_TRUE(process.spawnFromSystemAsCurrentUser(detached));
    ASSERT_TRUE(process.wait());
    EXPECT_EQ(process.getExitCode(), 0u);
    const auto line = root_.journal("norvtest_helper.exe").back();
    // The child keeps the service's identity, although it runs in the logged-on user's session.
    EXPECT_EQ(line["identity"], "SYSTEM");
    EXPECT_EQ(line["session"], 1);
    EXPECT_EQ(line["argv"], nlohmann::json({detached ? "detached" : "attached"}));
  }
}

TEST_F(ProcessTest, UserSessionStartNeedsALoggedOnUserAndSystem) {
  Process as_alice(tool_);
  EXPECT_FALSE(as_alice.spawnFromSystemAsCurrentUser(false));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to obtain access token (WTSQueryUserToken), error: 1314"));

  root_.run_as("SYSTEM");
  // Leaves one disconnected session and so no active user: the error becomes 1008 where alice,
  // lacking the rights, got 1314.
  norv::platform::testing::patch_machine_record(
      {{"sessions", nlohmann::json::parse(R"([{"id": 0, "state": "disconnected"}])")}});
  Process nobody_there(tool_);
  EXPECT_FALSE(nobody_there.spawnFromSystemAsCurrentUser(false));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to obtain access token (WTSQueryUserToken), error: 1008"));
  EXPECT_EQ(log_.matching("OpenProcessToken").size(), 0u);  // no other token was opened
  EXPECT_TRUE(root_.journal().empty());
}

TEST_F(ProcessTest, UserSessionStartStopsWhenTheSessionsTokenIsRefused) {
  root_.run_as("SYSTEM");
  // The caller is SYSTEM here, so the 1314 comes from this armed fault and not from missing
  // rights; the start must end there instead of going on with the service's own token.
  const auto refused = standins::faults::arm(standins::faults::wts_query_user_token, {.match = "1"});
  Process process(tool_);
  EXPECT_FALSE(process.spawnFromSystemAsCurrentUser(false));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to obtain access token (WTSQueryUserToken), error: 1314"));
  EXPECT_TRUE(root_.journal().empty());
}

}  // namespace
