#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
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
#include "win/thread_description.h"
#include "win/user_tokens.h"

namespace {

using standins::testing::started_child;

class Tokens : public testing_support::SystemRootTest {
 protected:
  // A failed ASSERT leaves a test before it reaches its own RevertToSelf(), so the thread's
  // account is reset here for the next one.
  void TearDown() override { standins::set_thread_account(std::nullopt); }

  // Reads one fixed-size kind of token information. T has to match what `kind` writes: a DWORD for
  // TokenSessionId and TokenType, the TOKEN_ELEVATION struct for TokenElevation. A failed call
  // marks the test as failed but does not stop it.
  template <typename T>
  static T query(win::HANDLE token, win::TOKEN_INFORMATION_CLASS kind) {
    T value{};
    win::DWORD size = 0;
    EXPECT_TRUE(win::GetTokenInformation(token, kind, &value, sizeof value, &size)) << win::GetLastError();
    return value;
  }

  // The TokenUser answer varies in length with the SID, so it takes two calls: the first has no
  // buffer and must fail while giving the size, the second fills a buffer of that size. If the
  // second call fails the result is "?", which equals no SID a test expects.
  static std::string user_sid(win::HANDLE token) {
    win::DWORD size = 0;
    EXPECT_FALSE(win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> buffer(size);
    if (!win::GetTokenInformation(token, win::TokenUser, buffer.data(), size, &size)) return "?";
    wchar_t* text = nullptr;
    // The TOKEN_USER sits at the start of `buffer`, so the buffer has to live until the SID has
    // been turned into text.
    EXPECT_TRUE(
        win::ConvertSidToStringSidW(reinterpret_cast<win::TOKEN_USER*>(buffer.data())->User.Sid, &text));
    // SID text is plain ASCII, so narrowing it character by character loses nothing. The copy is
    // made before LocalFree() releases the text.
    std::string out(text, text + std::wcslen(text));
    win::LocalFree(text);
    return out;
  }

  // Opens a new handle on the process token of the account the test runs as at that moment; a
  // handle opened before a run_as() is not replaced.
  static win::HANDLE process_token(win::DWORD access = win::TOKEN_ALL_ACCESS) {
    win::HANDLE token = nullptr;
    EXPECT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), access, &token));
    return token;
  }
};

// Alice and bob share session 1 but only alice is elevated, while SYSTEM is elevated in session 0,
// so neither the session nor the elevation can be derived from the other.
TEST_F(Tokens, TheProcessTokenSaysWhoWhereAndWhetherElevated) {
  struct Case {
    const char* account;
    const char* sid;
    win::DWORD session;
    win::DWORD elevated;
  } cases[] = {{"alice", "S-1-5-21-1000-1000-1000-1001", 1, 1},
               {"bob", "S-1-5-21-1000-1000-1000-1002", 1, 0},
               {"SYSTEM", "S-1-5-18", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    root_.run_as(c.account);
    const win::HANDLE token = process_token();
    EXPECT_EQ(user_sid(token), c.sid);
    EXPECT_EQ(query<win::DWORD>(token, win::TokenSessionId), c.session);
    EXPECT_EQ(query<win::TOKEN_ELEVATION>(token, win::TokenElevation).TokenIsElevated, c.elevated);
    EXPECT_EQ(query<win::DWORD>(token, win::TokenType), static_cast<win::DWORD>(win::TokenPrimary));
    win::CloseHandle(token);
  }
  // A handle opened without TOKEN_QUERY cannot read.
  const win::HANDLE blind = process_token(win::TOKEN_ADJUST_PRIVILEGES);
  win::DWORD session = 0, size = 0;
  // Four bytes are enough for the DWORD session, so the refusal comes from the missing right and
  // not from a short buffer.
  EXPECT_FALSE(win::GetTokenInformation(blind, win::TokenSessionId, &session, 4, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  win::CloseHandle(blind);
}

// Session 1 is asked for twice: as alice the call is refused, as SYSTEM it succeeds. The SID
// ending in 1001 shows that the token is that of the session's user and not of the caller, whose
// SID is S-1-5-18.
TEST_F(Tokens, SessionTokensNeedSystemAndAUser) {
  win::HANDLE token = nullptr;
  EXPECT_FALSE(win::WTSQueryUserToken(1, &token));  // alice may not ask
  EXPECT_EQ(win::GetLastError(), win::ERROR_PRIVILEGE_NOT_HELD);
  root_.run_as("SYSTEM");
  EXPECT_FALSE(win::WTSQueryUserToken(0, &token));  // nobody in the services session
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_TOKEN);
  ASSERT_TRUE(win::WTSQueryUserToken(1, &token));
  EXPECT_EQ(user_sid(token), "S-1-5-21-1000-1000-1000-1001");
  EXPECT_EQ(query<win::DWORD>(token, win::TokenSessionId), 1u);
  win::CloseHandle(token);
}

// The right to change the session depends on the caller and not on the token: `copy` stays a copy
// of alice's token, yet the call that fails as alice succeeds once the test runs as SYSTEM.
TEST_F(Tokens, OnlySystemMovesATokenToAnotherSession) {
  const win::HANDLE alices = process_token();
  win::HANDLE copy = nullptr;
  // An access of 0 asks for the same rights as the source handle, here all of them, so the refusal
  // below is not about the rights of `copy`.
  ASSERT_TRUE(
      win::DuplicateTokenEx(alices, 0, nullptr, win::SecurityImpersonation, win::TokenPrimary, &copy));
  const win::DWORD session = 4;
  EXPECT_FALSE(win::SetTokenInformation(copy, win::TokenSessionId, &session, sizeof session));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PRIVILEGE_NOT_HELD);
  root_.run_as("SYSTEM");
  ASSERT_TRUE(win::SetTokenInformation(copy, win::TokenSessionId, &session, sizeof session));
  EXPECT_EQ(query<win::DWORD>(copy, win::TokenSessionId), 4u);
  EXPECT_EQ(query<win::DWORD>(alices, win::TokenSessionId), 1u);  // the source is untouched
  win::CloseHandle(copy);
  win::CloseHandle(alices);
}

// Follows one privilege through two separate states, the thread's impersonation token and the
// process token, and uses the reported previous state to see whether a call changed anything.
TEST_F(Tokens, ThreadTokensBelongToTheThread) {
  win::HANDLE token = nullptr;
  EXPECT_FALSE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, win::FALSE, &token));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_TOKEN);

  // SYSTEM impersonating SYSTEM's own copy: a privilege switched on there stays off in the
  // process token.
  root_.run_as("SYSTEM");
  const win::HANDLE process = process_token();
  win::HANDLE impersonation = nullptr;
  ASSERT_TRUE(win::DuplicateTokenEx(process, 0, nullptr, win::SecurityImpersonation, win::TokenImpersonation,
                                    &impersonation));
  // A null thread means the calling thread.
  ASSERT_TRUE(win::SetThreadToken(nullptr, impersonation));
  // The handle needs TOKEN_QUERY besides TOKEN_ADJUST_PRIVILEGES because the calls below also ask
  // for the previous state.
  ASSERT_TRUE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY,
                                   win::FALSE, &token));
  // One entry with an empty LUID, which the lookup on the next line fills in.
  win::TOKEN_PRIVILEGES request{1, {{{0, 0}, win::SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(win::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &request.Privileges[0].Luid));
  win::TOKEN_PRIVILEGES previous{};
  win::DWORD length = sizeof previous;
  // The size passed in the middle is the room in `previous`, not the length of `request`; both are
  // one TOKEN_PRIVILEGES, so the numbers agree.
  ASSERT_TRUE(win::AdjustTokenPrivileges(token, win::FALSE, &request, sizeof request, &previous, &length));
  // Switching it on again changes nothing, so nothing is reported to revert.
  win::TOKEN_PRIVILEGES again{};
  length = sizeof again;
  ASSERT_TRUE(win::AdjustTokenPrivileges(token, win::FALSE, &request, sizeof request, &again, &length));
  EXPECT_EQ(again.PrivilegeCount, 0u);
  // From the process token's side it is off: switching it on there is a change.
  win::TOKEN_PRIVILEGES process_previous{};
  length = sizeof process_previous;
  ASSERT_TRUE(
      win::AdjustTokenPrivileges(process, win::FALSE, &request, sizeof request, &process_previous, &length));
  EXPECT_EQ(process_previous.PrivilegeCount, 1u);
  // Handing back the reported previous state undoes the change. The process token of an account
  // lasts as long as the program, so a privilege left on would show in later tests that run as
  // SYSTEM.
  ASSERT_TRUE(win::AdjustTokenPrivileges(process, win::FALSE, &process_previous, sizeof process_previous,
                                         nullptr, nullptr));
  ASSERT_TRUE(win::AdjustTokenPrivileges(token, win::FALSE, &previous, sizeof previous, nullptr, nullptr));
  // `request` only lends its LUID as a place for the answer here; nothing is adjusted with it
  // afterwards.
  EXPECT_FALSE(win::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &request.Privileges[0].Luid));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_SUCH_PRIVILEGE);
  ASSERT_TRUE(win::RevertToSelf());
  win::CloseHandle(token);
  win::CloseHandle(impersonation);
  win::CloseHandle(process);
}

// Each text is turned into a binary SID and back, so an alias returns as its full form (SY as
// S-1-5-18) and a full SID returns unchanged.
TEST_F(Tokens, SidTextsAndAliases) {
  struct Case {
    const wchar_t* text;
    const wchar_t* canonical;
  } cases[] = {{L"SY", L"S-1-5-18"},
               {L"BA", L"S-1-5-32-544"},
               {L"BU", L"S-1-5-32-545"},
               {L"WD", L"S-1-1-0"},
               {L"AU", L"S-1-5-11"},
               {L"IU", L"S-1-5-4"},
               {L"S-1-5-21-1-2-3-1001", L"S-1-5-21-1-2-3-1001"}};
  for (const auto& c : cases) {
    win::PSID sid = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidW(c.text, &sid)) << c.text;
    wchar_t* text = nullptr;
    ASSERT_TRUE(win::ConvertSidToStringSidW(sid, &text));
    EXPECT_STREQ(text, c.canonical);
    // Both conversions allocate their result, and the caller releases each one with LocalFree().
    win::LocalFree(text);
    win::LocalFree(sid);
  }
  // In turn: no text, an unknown alias, a SID that ends too early, a part that is not a number,
  // and 4294967296, which is 2^32 and so one more than a 32-bit sub-authority can hold.
  for (const wchar_t* bad : {L"", L"XX", L"S-1", L"S-1-5-x", L"S-1-5-4294967296"}) {
    win::PSID sid = nullptr;
    EXPECT_FALSE(win::ConvertStringSidToSidW(bad, &sid)) << bad;
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
}

// A name may carry a domain and differ in case: NORV\Alice gives the SID ending in 1001, the same
// one the process token of alice has.
TEST_F(Tokens, AccountNamesLookUpToTheirSids) {
  struct Case {
    const wchar_t* name;
    const wchar_t* sid;
    win::SID_NAME_USE use;
  } cases[] = {{L"bob", L"S-1-5-21-1000-1000-1000-1002", win::SidTypeUser},
               {L"NORV\\Alice", L"S-1-5-21-1000-1000-1000-1001", win::SidTypeUser},
               {L"SYSTEM", L"S-1-5-18", win::SidTypeWellKnownGroup},
               {L"Administrators", L"S-1-5-32-544", win::SidTypeAlias}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    win::DWORD sid_size = 0, domain_size = 0;
    win::SID_NAME_USE use{};
    // With no buffers the first call must fail but set both sizes. The SID size counts bytes and
    // the domain size counts characters, hence the two vector types below.
    EXPECT_FALSE(win::LookupAccountNameW(nullptr, c.name, nullptr, &sid_size, nullptr, &domain_size, &use));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> sid(sid_size);
    std::vector<wchar_t> domain(domain_size);
    ASSERT_TRUE(
        win::LookupAccountNameW(nullptr, c.name, sid.data(), &sid_size, domain.data(), &domain_size, &use));
    wchar_t* text = nullptr;
    ASSERT_TRUE(win::ConvertSidToStringSidW(sid.data(), &text));
    EXPECT_STREQ(text, c.sid);
    EXPECT_EQ(use, c.use);
    win::LocalFree(text);
  }
  win::DWORD sid_size = 0, domain_size = 0;
  win::SID_NAME_USE use{};
  // An unknown name has to fail differently from a short buffer even when only the sizes are asked
  // for, or a caller would go on to allocate and try again.
  EXPECT_FALSE(win::LookupAccountNameW(nullptr, L"mallory", nullptr, &sid_size, nullptr, &domain_size, &use));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NONE_MAPPED);
}

// Puts a marker into the caller's own environment and builds a block for bob with inheritance off:
// the marker must be missing, while the entries that describe bob and the system root are there.
TEST_F(Tokens, UserEnvironmentBlocksDoNotInherit) {
  setenv("NORV_MARKER_FROM_CALLER", "1", 1);
  const win::HANDLE bobs = standins::make_account_token("bob", win::TokenPrimary);
  void* block = nullptr;
  ASSERT_TRUE(win::CreateEnvironmentBlock(&block, bobs, win::FALSE));
  std::map<std::wstring, std::wstring> entries;
  // The block is a row of null-terminated NAME=value strings closed by an empty one. Each step
  // skips a string and its terminator: "A=1" has length 3, so `at` moves by 4. The loop ends when
  // `at` stands on the closing null.
  for (auto* at = static_cast<const wchar_t*>(block); *at; at += std::wcslen(at) + 1) {
    const std::wstring entry(at);
    // The split is at the first '=', so a value may contain more of them.
    entries[entry.substr(0, entry.find(L'='))] = entry.substr(entry.find(L'=') + 1);
  }
  // The entries are copies by now, so the block can go before they are checked.
  win::DestroyEnvironmentBlock(block);
  win::CloseHandle(bobs);
  unsetenv("NORV_MARKER_FROM_CALLER");
  EXPECT_EQ(entries.count(L"NORV_MARKER_FROM_CALLER"), 0u);
  EXPECT_EQ(entries[L"USERNAME"], L"bob");
  EXPECT_EQ(entries[L"NORV_IDENTITY"], L"bob");
  EXPECT_EQ(entries[L"NORV_SESSION"], L"1");
  EXPECT_EQ(entries[L"USERPROFILE"], (root_ / "Users/bob").wstring());
  EXPECT_EQ(entries[L"NORV_SYSTEM_ROOT"], root_.path().wstring());
  EXPECT_FALSE(entries[L"PATH"].empty());
}

// Tries four starts of the same program: SYSTEM with an impersonation token, SYSTEM with a primary
// token, SYSTEM while impersonating the user, and alice with the primary token that worked before.
TEST_F(Tokens, StartingAsAnotherUserNeedsSystemAndAPrimaryToken) {
  const auto tool = root_.install_tool("Windows/System32/norvtest_helper.exe");
  // CreateProcessAsUserW() may write to the command line, so it gets a modifiable string. No
  // application name is passed, so the first word names the program.
  std::wstring text = L"norvtest_helper.exe x";
  win::STARTUPINFOW startup{};
  startup.cb = sizeof startup;

  root_.run_as("SYSTEM");
  win::HANDLE alices = nullptr;
  ASSERT_TRUE(win::WTSQueryUserToken(1, &alices));
  win::HANDLE impersonation = nullptr;
  ASSERT_TRUE(win::DuplicateTokenEx(alices, 0, nullptr, win::SecurityImpersonation, win::TokenImpersonation,
                                    &impersonation));
  {
    started_child child;
    // SYSTEM may start processes for others, so the type of the token is the only reason left for
    // this refusal.
    EXPECT_FALSE(win::CreateProcessAsUserW(impersonation, nullptr, text.data(), nullptr, nullptr, win::FALSE,
                                           0, nullptr, nullptr, &startup, &child.info));
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_TOKEN_TYPE);
  }
  {
    started_child child;
    ASSERT_TRUE(win::CreateProcessAsUserW(alices, nullptr, text.data(), nullptr, nullptr, win::FALSE,
                                          win::CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                          &child.info));
    EXPECT_EQ(child.exit_code(), 0u);
    const auto journal = root_.journal("norvtest_helper.exe");
    ASSERT_EQ(journal.size(), 1u);
    // The helper's journal tells whom it ran as: alice in session 1, taken from the token,
    // although the caller is SYSTEM in session 0.
    EXPECT_EQ(journal[0]["identity"], "alice");
    EXPECT_EQ(journal[0]["session"], 1);
  }
  {
    // Impersonating the user does not take the right away from the SYSTEM process.
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(alices));
    started_child child;
    // The result is kept and asserted only after RevertToSelf(), since a failed ASSERT would leave
    // the test with the thread still impersonating alice.
    const bool started = win::CreateProcessAsUserW(alices, nullptr, text.data(), nullptr, nullptr, win::FALSE, 0,
                                                   nullptr, nullptr, &startup, &child.info);
    win::RevertToSelf();
    ASSERT_TRUE(started);
    EXPECT_EQ(child.exit_code(), 0u);
    // The journal grows by one line per start, so the one line from the block before becomes two.
    EXPECT_EQ(root_.journal("norvtest_helper.exe").size(), 2u);
  }
  root_.run_as("alice");
  {
    started_child child;
    EXPECT_FALSE(win::CreateProcessAsUserW(alices, nullptr, text.data(), nullptr, nullptr, win::FALSE, 0,
                                           nullptr, nullptr, &startup, &child.info));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PRIVILEGE_NOT_HELD);
  }
  win::CloseHandle(impersonation);
  win::CloseHandle(alices);
}

// Adds an account with a Unix uid to the machine record, starts a program with that account's
// token and reads from /proc which user the child really runs as.
TEST_F(Tokens, AnAccountWithAUidRunsAsThatUnixUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr std::uint32_t kNobody = 65534;
  // The child must reach its program through the root: open the folders to everyone.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  const auto tool = root_.install_tool("Windows/System32/norvtest_helper.exe");
  // The delay of 60000 ms keeps the child running while its status is read.
  root_.script("norvtest_helper.exe", {{"delayMs", 60000}});
  auto machine = standins::read_machine_record();
  // The account is added to the record already there and the whole record is written back, so the
  // other accounts remain. This has to happen before a token for "svc" is made and used.
  machine["accounts"].push_back(
      {{"name", "svc"}, {"sid", "S-1-5-21-1-1-1-1010"}, {"kind", "user"}, {"uid", kNobody}});
  root_.write_file(".system/machine.json", machine.dump());

  root_.run_as("SYSTEM");
  const win::HANDLE token = standins::make_account_token("svc", win::TokenPrimary, 1);
  standins::spawn_options options;
  options.token = token;
  started_child child;
  ASSERT_TRUE(standins::spawn(tool, {}, options, &child.info)) << win::GetLastError();
  std::filesystem::path status = "/proc/" + std::to_string(child.info.dwProcessId) + "/status";
  std::ifstream in(status);
  std::string line;
  std::string uid_line;
  // If the status file cannot be opened the loop does not run, `uid_line` stays empty and the
  // comparison below fails.
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0) uid_line = line;
  // The four numbers are the real, effective, saved and file system uid. All have to be 65534, or
  // the child would have kept a way back to root.
  EXPECT_EQ(uid_line, "Uid:\t65534\t65534\t65534\t65534");
  win::CloseHandle(token);
}

}  // namespace
