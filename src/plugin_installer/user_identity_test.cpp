/*
 * Checks whose SID CPlugInBase gives an installer, when an account counts as non-interactive, and
 * how a process is found by name. SetUp describes two logged-on users, and a test then switches
 * account with run_as, starts shells with start_shell or patches the machine record again before
 * it asks. The account and the record are shared by these calls, so they have to be set first.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "plugin_installer/plugin_base.h"
#include "standins/default_machine.h"
#include "standins/faults.h"
#include "standins/spawn.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/handles.h"
#include "win/processes.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;

using standins::kAliceSidW;

// Logged-on users' shells: an idle program under the name explorer.exe, run as an account in a
// session, killed at the end of the test.
class UserIdentityTest : public SystemRootTest {
 protected:
  void SetUp() override {
    // bob is logged on in session 2 besides alice at the console (session 1).
    norv::platform::testing::patch_machine_record(
        {{"sessions",
          {{{"id", 0}, {"state", "disconnected"}},
           {{"id", 1}, {"state", "active"}, {"user", "alice"}, {"console", true}},
           {{"id", 2}, {"state", "active"}, {"user", "bob"}}}}});
  }
  void TearDown() override {
    for (const auto& info : shells_) {
      win::TerminateProcess(info.hProcess, 1);
      win::CloseHandle(info.hProcess);
      win::CloseHandle(info.hThread);
    }
  }

  // Starts an idle explorer.exe from `folder` (relative to the root) as `account` in `session`.
  void start_shell(const fs::path& folder, const std::string& account, int session) {
    const fs::path program = root_ / folder / "explorer.exe";
    fs::create_directories(program.parent_path());
    // A second shell from the same folder reuses the program, since copy_file without options
    // fails on an existing target.
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    standins::spawn_options options;
    options.environment =
        std::vector<std::string>{"NORV_IDENTITY=" + account, "NORV_SESSION=" + std::to_string(session)};
    win::PROCESS_INFORMATION info{};
    // A failed start leaves only this helper, not the test, and adds nothing to shells_, so
    // TearDown never touches an unfilled info.
    ASSERT_TRUE(standins::spawn(program, {"60"}, options, &info));
    shells_.push_back(info);
  }

  static std::wstring current_user_sid() {
    // The non-empty start value lets a test that expects an empty SID notice a call that leaves
    // its argument unchanged.
    std::wstring sid = L"stale";
    return CPlugInBase::GetCurrentUserSid(sid);
  }

  std::vector<win::PROCESS_INFORMATION> shells_;
};

TEST_F(UserIdentityTest, InteractiveInstallerTakesItsOwnUser) {
  EXPECT_FALSE(CPlugInBase::IsNonInteractive());
  EXPECT_EQ(current_user_sid(), kAliceSidW);
  // The console still belongs to alice, so bob's SID can only come from the account the process
  // runs as.
  root_.run_as("bob");
  EXPECT_EQ(current_user_sid(), L"S-1-5-21-1000-1000-1000-1002");
}

TEST_F(UserIdentityTest, ServiceInstallerTakesTheConsoleUserNotAnotherSessionsShell) {
  // Bob's is the only shell running, so a search that ignored sessions would answer with his SID.
  start_shell("Windows", "bob", 2);
  root_.run_as("SYSTEM");
  EXPECT_TRUE(CPlugInBase::IsNonInteractive());
  EXPECT_EQ(current_user_sid(), kAliceSidW);
}

TEST_F(UserIdentityTest, WithoutTheConsoleTokenOnlyTheConsoleShellFromTheWindowsFolderCounts) {
  start_shell("Windows", "bob", 2);              // another session
  start_shell("Users/bob/Downloads", "bob", 1);  // planted in the console session
  root_.run_as("SYSTEM");
  const auto refused = standins::faults::arm(standins::faults::wts_query_user_token, {});
  // Each shell so far meets one condition and misses the other: the Windows folder but session 2,
  // or session 1 but a Downloads folder. Alice's shell below meets both.
  EXPECT_EQ(current_user_sid(), L"");

  start_shell("Windows", "alice", 1);
  EXPECT_EQ(current_user_sid(), kAliceSidW);
}

TEST_F(UserIdentityTest, NobodyAtTheConsoleGivesNoSid) {
  norv::platform::testing::patch_machine_record({{"sessions", {{{"id", 0}, {"state", "disconnected"}}}}});
  root_.run_as("SYSTEM");
  LogCapture log;
  EXPECT_EQ(current_user_sid(), L"");
  // An empty console is an ordinary state here: no SID, and nothing logged either.
  EXPECT_TRUE(log.empty());
}

TEST_F(UserIdentityTest, InteractiveIsDecidedByTheLastOfTheTwoGroups) {
  norv::platform::testing::patch_machine_record(
      {{"accounts",
        {{{"name", "SYSTEM"}, {"sid", "S-1-5-18"}, {"kind", "system"}, {"groups", {"S-1-5-6"}}},
         {{"name", "late-service"},
          {"sid", "S-1-5-21-7-7-7-1"},
          {"kind", "user"},
          {"groups", {"S-1-5-4", "S-1-5-6"}}},
         {{"name", "late-interactive"},
          {"sid", "S-1-5-21-7-7-7-2"},
          {"kind", "user"},
          {"groups", {"S-1-5-6", "S-1-5-4"}}},
         {{"name", "neither"}, {"sid", "S-1-5-21-7-7-7-3"}, {"kind", "user"}, {"groups", {"S-1-1-0"}}}}}});
  // S-1-5-4 is the well-known INTERACTIVE group and S-1-5-6 the SERVICE group. late-service lists
  // 4 and then 6, so 6 decides and the answer is true; late-interactive has them reversed and
  // gives false. With neither group the account counts as non-interactive.
  const std::pair<const char*, bool> cases[] = {
      {"late-service", true}, {"late-interactive", false}, {"neither", true}};
  for (const auto& [account, non_interactive] : cases) {
    SCOPED_TRACE(account);
    root_.run_as(account);
    EXPECT_EQ(CPlugInBase::IsNonInteractive() != 0, non_interactive);
  }
}

TEST_F(UserIdentityTest, RegistrySearchMatchesTheUserNameWithCase) {
  std::wstring sid;
  EXPECT_EQ(CPlugInBase::GetUserSidDirectly(sid, L"alice"), kAliceSidW);
  LogCapture log;
  EXPECT_EQ(CPlugInBase::GetUserSidDirectly(sid, L"Alice"), L"");
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "CPlugInBase::GetUserSidDirectly: could not find SID for user Alice\n"));
}

TEST_F(UserIdentityTest, FindProcessByNameIgnoresCaseAndHonoursTheSession) {
  start_shell("Windows", "alice", 1);
  for (const wchar_t* name : {L"explorer.exe", L"EXPLORER.EXE"}) {
    // 0xFFFFFFFF finds the shell of session 1 without naming its session, unlike the calls below.
    const win::HANDLE found = CPlugInBase::FindProcessByName(name, 0xFFFFFFFF);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(win::GetLastError(), 0u);
    std::wstring image;
    EXPECT_EQ(CPlugInBase::GetProcessImageName(image, found), (root_ / "Windows/explorer.exe").wstring());
    // The handle found belongs to the caller, who has to close it.
    win::CloseHandle(found);
  }
  EXPECT_EQ(CPlugInBase::FindProcessByName(L"explorer.exe", 2), nullptr);
  // 1168 is ERROR_NOT_FOUND, which tells a miss from the 0 left by a successful search.
  EXPECT_EQ(win::GetLastError(), 1168u);
  const win::HANDLE in_console = CPlugInBase::FindProcessByName(L"explorer.exe", 1);
  EXPECT_NE(in_console, nullptr);
  win::CloseHandle(in_console);
}

}  // namespace
