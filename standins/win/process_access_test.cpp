#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "process_test_support.h"
#include "standins/identity.h"
#include "standins/machine_record.h"
#include "testing/temp_system_root.h"
#include "win/environment.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/security_identity.h"
#include "win/sessions.h"
#include "win/toolhelp.h"
#include "win/user_tokens.h"

extern char** environ;

namespace {

using standins::testing::started_child;

class ProcessAccess : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    tool_ = root_.install_tool("Windows/System32/norvtest_helper.exe");
    // The one-minute delay keeps the child alive while a test opens, queries or kills it. Without
    // it the child could end first, and a refused access would look the same as a finished
    // process.
    root_.script("norvtest_helper.exe", {{"delayMs", 60000}});
  }
  // Clears the thread's account, so that one chosen during a test does not carry over into the
  // next test of the same program.
  void TearDown() override { standins::set_thread_account(std::nullopt); }

  // Starts the idling tool as `account` (its environment says so, and so does `more`) and waits
  // until it runs.
  void start_as(const std::string& account, started_child& child, const std::string& more = {}) {
    std::vector<std::string> environment;
    // An inherited NORV_IDENTITY is left out, as the readers disagree on duplicates:
    // identity_from_environment takes the first entry, ProcessIdToSessionId the last. With a
    // single entry both see `account`. The 14 is the length of the prefix with its equals sign.
    for (char** entry = environ; *entry; ++entry)
      if (std::strncmp(*entry, "NORV_IDENTITY=", 14) != 0) environment.emplace_back(*entry);
    environment.push_back("NORV_IDENTITY=" + account);
    if (!more.empty()) environment.push_back(more);
    standins::spawn_options options;
    options.environment = environment;
    ASSERT_TRUE(standins::spawn(tool_, {}, options, &child.info));
    const auto pid = child.info.dwProcessId;
    // A successful spawn does not yet mean that the tool has got going. The session test reads the
    // newest journal entry right after this call, so it depends on the wait.
    ASSERT_TRUE(root_.wait_for_tool_start(pid));
  }

  // Changes members of machine.json.
  void patch_machine(const nlohmann::json& changes) {
    // A merge patch joins objects member by member but replaces arrays whole, so a caller that
    // changes one account has to pass the complete account list.
    auto machine = standins::read_machine_record();
    machine.merge_patch(changes);
    root_.write_file(".system/machine.json", machine.dump());
  }

  std::filesystem::path tool_;
};

// Runs through the caller and target pairs: bob reaches only his own process, alice also reaches
// bob's but not SYSTEM's, and SYSTEM reaches alice's and its own. An allowed open is followed
// through to the kill, a refused one to its error code.
TEST_F(ProcessAccess, TerminationFollowsTheIdentityModel) {
  struct Case {
    const char* caller;
    const char* target;
    bool allowed;
  } cases[] = {
      {"bob", "bob", true},       {"bob", "alice", false},   {"alice", "bob", true},
      {"alice", "SYSTEM", false}, {"SYSTEM", "alice", true}, {"SYSTEM", "SYSTEM", true},
      {"alice", "alice", true},   {"bob", "SYSTEM", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " -> " + c.target);
    // Declared inside the loop, so each target is ended before the next pair starts, including
    // those the caller was not allowed to kill.
    started_child target;
    start_as(c.target, target);
    root_.run_as(c.caller);
    const win::HANDLE opened = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, target.info.dwProcessId);
    EXPECT_EQ(opened != nullptr, c.allowed);
    if (opened) {
      EXPECT_TRUE(win::TerminateProcess(opened, 15));
      // A child killed by SIGKILL reads as 15, so this agrees with the code passed to
      // TerminateProcess.
      EXPECT_EQ(target.exit_code(), 15u);
      win::CloseHandle(opened);
    } else {
      EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
      // Anyone may wait on it.
      const win::HANDLE waitable = win::OpenProcess(win::SYNCHRONIZE, win::FALSE, target.info.dwProcessId);
      ASSERT_NE(waitable, nullptr);
      // A timeout of zero only asks for the present state. WAIT_TIMEOUT shows that the target
      // survived the refused open.
      EXPECT_EQ(win::WaitForSingleObject(waitable, 0), win::WAIT_TIMEOUT);
      win::CloseHandle(waitable);
    }
  }
}

TEST_F(ProcessAccess, TheDebugPrivilegeOpensWhatAccessDenies) {
  // Replaces the whole account list: bob gets the debug privilege while alice is left with none,
  // and neither is in the administrators group S-1-5-32-544.
  patch_machine({{"accounts", nlohmann::json::parse(R"([
      {"name": "SYSTEM", "sid": "S-1-5-18", "kind": "system", "privileges": ["debug", "tcb"],
       "groups": ["S-1-5-32-544"]},
      {"name": "alice", "sid": "S-1-5-21-1-1-1-1001", "kind": "user", "groups": ["S-1-5-4"]},
      {"name": "bob", "sid": "S-1-5-21-1-1-1-1002", "kind": "user", "groups": ["S-1-5-4"],
       "privileges": ["debug"]}])")}});
  started_child target;
  start_as("alice", target);
  root_.run_as("bob");
  // Holding the privilege is not enough. It starts out disabled, so the open is refused until the
  // token has been adjusted.
  EXPECT_EQ(win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, target.info.dwProcessId), nullptr);

  win::HANDLE token = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY,
                                    &token));
  // Asks to enable one privilege. Its LUID is a placeholder until the lookup on the next line
  // fills it in.
  win::TOKEN_PRIVILEGES request{1, {{{0, 0}, win::SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(win::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &request.Privileges[0].Luid));
  win::TOKEN_PRIVILEGES previous{};
  win::DWORD length = sizeof previous;
  ASSERT_TRUE(win::AdjustTokenPrivileges(token, win::FALSE, &request, sizeof request, &previous, &length));
  // AdjustTokenPrivileges also returns true when it could not assign everything, so only the last
  // error tells full success from partial success.
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  // The previous state lists just the privileges that the call changed, here the one that went
  // from disabled to enabled.
  EXPECT_EQ(previous.PrivilegeCount, 1u);

  const win::HANDLE opened = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, target.info.dwProcessId);
  EXPECT_NE(opened, nullptr);
  // Handing the saved state back disables the privilege again. The same open then fails once more,
  // which shows that the token's current state decides at each open.
  ASSERT_TRUE(win::AdjustTokenPrivileges(token, win::FALSE, &previous, sizeof previous, nullptr, nullptr));
  EXPECT_EQ(win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, target.info.dwProcessId), nullptr);
  win::CloseHandle(opened);

  // alice holds no debug privilege: the request is answered, and nothing changes.
  root_.run_as("alice");
  win::HANDLE alice_token = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES, &alice_token));
  length = sizeof previous;
  EXPECT_TRUE(
      win::AdjustTokenPrivileges(alice_token, win::FALSE, &request, sizeof request, &previous, &length));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ALL_ASSIGNED);
  // Nothing was changed, so there is no earlier state to report and the count is zero.
  EXPECT_EQ(previous.PrivilegeCount, 0u);
  win::CloseHandle(alice_token);
  win::CloseHandle(token);
}

TEST_F(ProcessAccess, AProcessOutsideTheRootCannotBeEnded) {
  // Started behind the stand-ins' back, without this root in its environment.
  pid_t pid = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  // With an empty environment there is no NORV_SYSTEM_ROOT, so the process does not count as part
  // of this root and even SYSTEM is refused.
  char* envp[] = {nullptr};
  // No started_child owns this process, so the test has to kill and reap it itself. The checks
  // after this line are EXPECTs, which carry on after a failure and so still reach that cleanup.
  ASSERT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, envp), 0);
  root_.run_as("SYSTEM");
  EXPECT_EQ(win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, static_cast<win::DWORD>(pid)), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // Linux process ids stay below 4194304, far under this value. A missing process gives
  // ERROR_INVALID_PARAMETER, unlike one that exists but is refused.
  EXPECT_EQ(win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, 0x7FFFFFF0), nullptr);  // no such process
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ProcessAccess, SnapshotNamesProcessesByTheirExecutableFile) {
  // A snapshot sees every process of the machine, tests running at once included: the name is
  // made from this root's unique suffix (lower-cased, as the tool's script goes by it), 19
  // characters long, more than the kernel's short name holds.
  std::string suffix = root_.path().filename().string().substr(3);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "corvidapl" + suffix + ".exe";
  // Nine characters of prefix, six of suffix and four of extension make 19. The kernel's short
  // name holds 15, so a snapshot built from it would cut the name and miss both children.
  ASSERT_EQ(name.size(), 19u);
  const auto long_name = root_.install_tool("Program Files/Norrvale/" + name);
  root_.script(name, {{"delayMs", 60000}});
  const std::wstring wide_name(name.begin(), name.end());
  started_child first, second;
  ASSERT_TRUE(standins::spawn(long_name, {}, {}, &first.info));
  ASSERT_TRUE(standins::spawn(long_name, {}, {}, &second.info));

  const win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPALL, 0);
  ASSERT_NE(snapshot, win::INVALID_HANDLE_VALUE);
  win::PROCESSENTRY32W entry{};
  // The caller has to fill in the structure size before the first call, as Process32FirstW checks
  // it.
  entry.dwSize = sizeof entry;
  std::vector<win::DWORD> found;
  win::DWORD previous = 0;
  bool self_seen = false;
  for (bool more = win::Process32FirstW(snapshot, &entry); more;
       more = win::Process32NextW(snapshot, &entry)) {
    // Strictly greater, so a process listed twice fails as well. Starting from 0 also demands that
    // the first id is positive.
    EXPECT_GT(entry.th32ProcessID, previous);  // process id order
    previous = entry.th32ProcessID;
    if (entry.szExeFile == wide_name) found.push_back(entry.th32ProcessID);
    // The test program's own name has 18 characters and no .exe ending, so it must appear uncut
    // and with nothing added.
    if (entry.th32ProcessID == static_cast<win::DWORD>(::getpid()))
      self_seen = std::wcscmp(entry.szExeFile, L"standins_win_tests") == 0;
  }
  // Shows that the loop stopped at the end of the list and not on some other failure. It is read
  // before CloseHandle so that no later call comes between.
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_FILES);
  win::CloseHandle(snapshot);
  EXPECT_EQ(found, (std::vector<win::DWORD>{first.info.dwProcessId, second.info.dwProcessId}));
  EXPECT_TRUE(self_seen);
}

TEST_F(ProcessAccess, WhatAProcessHandleTells) {
  started_child child;
  start_as("bob", child);
  const auto& h = child.info.hProcess;

  wchar_t wide[512];
  // The returned length leaves out the terminating null, so the string is built from exactly that
  // many characters.
  const win::DWORD length = win::K32GetModuleFileNameExW(h, nullptr, wide, 512);
  EXPECT_EQ(std::wstring(wide, length), tool_.wstring());
  char narrow[260];
  // Goes in as the buffer's capacity and comes back as the length of the path, which is why it is
  // set again before the second call.
  win::DWORD size = sizeof narrow;
  ASSERT_TRUE(win::QueryFullProcessImageNameA(h, 0, narrow, &size));
  EXPECT_EQ(std::string(narrow, size), tool_.string());
  // Four characters cannot hold the tool's full path, which forces the error for a short buffer.
  size = 4;
  EXPECT_FALSE(win::QueryFullProcessImageNameA(h, 0, narrow, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);

  win::FILETIME created, ended, kernel, user;
  ASSERT_TRUE(win::GetProcessTimes(h, &created, &ended, &kernel, &user));
  const auto ticks = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  // A FILETIME counts 100-nanosecond ticks from 1601: 10000000 per second, with 116444736000000000
  // of them before the Unix epoch. One second is added because time() drops the fraction, and a
  // child started within the current second would otherwise seem to come from the future.
  const auto now = (static_cast<std::uint64_t>(::time(nullptr) + 1) * 10000000ull) + 116444736000000000ull;
  EXPECT_LE(ticks, now);
  EXPECT_LT(now - ticks, 600 * 10000000ull);  // within the last ten minutes
  // A process that is still running has no end time, and both halves stay zero.
  EXPECT_EQ(ended.dwLowDateTime | ended.dwHighDateTime, 0u);
}

TEST_F(ProcessAccess, AnotherProcessesTokenIsThatOfItsAccount) {
  started_child bobs, alices;
  start_as("bob", bobs, "NORV_SESSION=2");
  start_as("alice", alices);
  win::HANDLE token = nullptr;
  // The test still runs under its default account alice here, and that is enough to read the token
  // of bob's process.
  ASSERT_TRUE(win::OpenProcessToken(bobs.info.hProcess, win::TOKEN_QUERY, &token));  // alice is elevated
  win::DWORD session = 0, size = 0;
  ASSERT_TRUE(win::GetTokenInformation(token, win::TokenSessionId, &session, sizeof session, &size));
  EXPECT_EQ(session, 2u);
  // Starts as elevated, so the zero checked below must have been written by the call.
  win::TOKEN_ELEVATION elevation{1};
  ASSERT_TRUE(win::GetTokenInformation(token, win::TokenElevation, &elevation, sizeof elevation, &size));
  EXPECT_EQ(elevation.TokenIsElevated, 0u);
  win::CloseHandle(token);

  // The same request in the other direction: bob is not elevated and may not open the token of
  // alice's process.
  root_.run_as("bob");
  EXPECT_FALSE(win::OpenProcessToken(alices.info.hProcess, win::TOKEN_QUERY, &token));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // A start returns a process handle and a thread handle on the same child, and only the first is
  // accepted here.
  EXPECT_FALSE(win::OpenProcessToken(alices.info.hThread, win::TOKEN_QUERY, &token));  // not a process handle
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(ProcessAccess, SessionsOfProcesses) {
  struct Case {
    const char* account;
    const char* more;
    win::DWORD session;
  } cases[] = {
      {"SYSTEM", "", 0},             // the services session
      {"alice", "", 1},              // where she is logged on
      {"bob", "", 1},                // logged on nowhere: the console session
      {"bob", "NORV_SESSION=3", 3},  // as the environment says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    started_child child;
    start_as(c.account, child, c.more);
    // No case expects 99, so a call that reports success without storing a session is noticed.
    win::DWORD session = 99;
    ASSERT_TRUE(win::ProcessIdToSessionId(child.info.dwProcessId, &session));
    EXPECT_EQ(session, c.session);
    // The journal holds the session the child worked out for itself, while the call above derives
    // it from outside. Both have to arrive at the same number.
    EXPECT_EQ(root_.journal().back()["session"], c.session);
  }
  win::DWORD own = 99;
  ASSERT_TRUE(win::ProcessIdToSessionId(static_cast<win::DWORD>(::getpid()), &own));
  EXPECT_EQ(own, 1u);  // alice, the default identity
}

}  // namespace
