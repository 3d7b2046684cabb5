/*
 * Checks token groups, SID comparison and the refusal of handles that name no process, against the
 * accounts of a temporary system root. The account is chosen through an environment variable, and
 * read_groups then goes the full way of a caller: open the token, ask for the size, fetch the
 * groups and decode their SIDs.
 */
#include "win/security_identity.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

// Sets NORV_IDENTITY for one test.
class ScopedIdentity {
 public:
  explicit ScopedIdentity(const char* name) { ::setenv("NORV_IDENTITY", name, 1); }
  // Removes the variable rather than restoring an earlier value, so scopes must not be nested: the
  // inner one would end the outer one's effect as well.
  ~ScopedIdentity() { ::unsetenv("NORV_IDENTITY"); }
};

// The process token's groups as SIDs built with the given NT-authority relative ids.
std::vector<std::vector<win::DWORD>> read_groups() {
  win::HANDLE token = nullptr;
  EXPECT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token));
  win::DWORD size = 0;
  // Even a token without groups fails this size query, since the header alone needs room; the
  // "nobody" case relies on that.
  EXPECT_FALSE(win::GetTokenInformation(token, win::TokenGroups, nullptr, 0, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  void* buffer = win::LocalAlloc(win::LMEM_ZEROINIT, size);
  EXPECT_TRUE(win::GetTokenInformation(token, win::TokenGroups, buffer, size, &size));
  win::CloseHandle(token);
  std::vector<std::vector<win::DWORD>> groups;
  const auto* list = static_cast<const win::TOKEN_GROUPS*>(buffer);
  for (win::DWORD i = 0; i < list->GroupCount; ++i) {
    const auto* sid = static_cast<const unsigned char*>(list->Groups[i].Sid);
    // Byte 7 is the last byte of the authority, enough for the small values used here.
    // S-1-5-32-544 becomes {5, 32, 544} and S-1-1-0 becomes {1, 0}.
    std::vector<win::DWORD> parts{sid[7]};
    for (int k = 0; k < sid[1]; ++k) {
      win::DWORD value;
      std::memcpy(&value, sid + 8 + 4 * k, 4);
      parts.push_back(value);
    }
    groups.push_back(parts);
  }
  // The SID pointers lead into this buffer, so it is freed only after every group has been copied
  // into parts.
  win::LocalFree(buffer);
  return groups;
}

class TokenTest : public testing_support::SystemRootTest {};

TEST_F(TokenTest, GroupsFollowTheAccountInMachineJsonInOrder) {
  using G = std::vector<std::vector<win::DWORD>>;
  EXPECT_EQ(read_groups(), (G{{1, 0}, {5, 32, 544}, {5, 32, 545}, {5, 4}, {5, 11}}));  // alice, the default
  {
    ScopedIdentity system("system");  // account names ignore case
    EXPECT_EQ(read_groups(), (G{{5, 32, 544}, {1, 0}, {5, 11}, {5, 6}}));
  }
  {
    ScopedIdentity unknown("nobody");
    EXPECT_TRUE(read_groups().empty());
  }
}

TEST_F(TokenTest, SidsCompareByValue) {
  win::PSID interactive = nullptr, service = nullptr, again = nullptr;
  ASSERT_TRUE(win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_INTERACTIVE_RID, 0,
                                            0, 0, 0, 0, 0, 0, &interactive));
  ASSERT_TRUE(win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_SERVICE_RID, 0, 0,
                                            0, 0, 0, 0, 0, &service));
  // Built from the literal 4 in separate memory, so equality with the first SID must come from the
  // contents, not from the pointer.
  ASSERT_TRUE(win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, 4, 0, 0, 0, 0, 0, 0, 0, &again));
  EXPECT_TRUE(win::EqualSid(interactive, again));
  EXPECT_FALSE(win::EqualSid(interactive, service));
  win::FreeSid(interactive);
  win::FreeSid(service);
  win::FreeSid(again);
}

TEST_F(TokenTest, OnlyProcessHandlesHaveTokens) {
  // Another process's token is that of the account its environment names (tokens_test.cpp);
  // a handle that names no process has none.
  win::HANDLE token = nullptr;
  EXPECT_FALSE(win::OpenProcessToken(reinterpret_cast<win::HANDLE>(0x40), win::TOKEN_QUERY, &token));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  win::DWORD size = 0;
  EXPECT_FALSE(
      win::GetTokenInformation(reinterpret_cast<win::HANDLE>(0x40), win::TokenGroups, nullptr, 0, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

}  // namespace
