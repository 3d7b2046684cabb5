/*
 * Tests the session lookup, the user token, the service test and the impersonation guard on a
 * simulated machine. The tests choose the process identity through NORV_IDENTITY or run_as(), and
 * sessions and groups through the machine record, then compare results and log lines. The second
 * group looks from inside the guard's scope at what the thread sees: its user name, profile folder
 * and registry hive. With no identity chosen, the process runs as alice, an interactive user.
 */
#include "platform/service_helpers.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "testing/log_capture.h"
#include "standins/identity.h"
#include "testing/temp_system_root.h"
#include "win/known_folders.h"
#include "win/registry.h"
#include "win/user_tokens.h"

namespace {

namespace helpers = norv::platform::service_helpers;
using norv::platform::testing::patch_machine_record;

class ServiceHelpers : public testing_support::SystemRootTest {
 protected:
  // Drops the identity a test may have set, so that the next one starts as alice again.
  void TearDown() override { unsetenv("NORV_IDENTITY"); }
  testing_support::LogCapture log_;
};

// The second case lists session 3 before session 1 and expects 3, so list order counts and not the
// lowest id. In the third no session is active, as "connected" is not enough, and the answer is 0.
TEST_F(ServiceHelpers, FirstActiveSessionInOrderWins) {
  struct Case {
    nlohmann::json sessions;
    std::uint32_t expected;
  } cases[] = {
      {nlohmann::json::parse(R"([{"id":0,"state":"disconnected"},{"id":1,"state":"disconnected"},
                                 {"id":2,"state":"active","user":"alice"}])"),
       2},
      {nlohmann::json::parse(
           R"([{"id":3,"state":"active","user":"bob"},{"id":1,"state":"active","user":"alice"}])"),
       3},
      {nlohmann::json::parse(R"([{"id":0,"state":"disconnected"},{"id":1,"state":"connected"}])"), 0},
  };
  for (const auto& c : cases) {
    patch_machine_record({{"sessions", c.sessions}});
    EXPECT_EQ(helpers::getActiveSessionID(), c.expected);
    // log_ spans all the cases, but the expected ids 2, 3 and 0 differ, so a line from an earlier
    // case cannot satisfy a later one.
    EXPECT_TRUE(log_.contains(spdlog::level::info, "Active sessions id = " + std::to_string(c.expected)));
  }
}

TEST_F(ServiceHelpers, UserTokenNeedsAnActiveSessionAndSystem) {
  EXPECT_EQ(helpers::getUserTokenForActiveSession(), nullptr);  // alice may not ask
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to obtain user token for the session: 0x00000522"));
  // The same call now succeeds with the sessions unchanged, which shows that the refusal above
  // came from the identity and not from the session.
  setenv("NORV_IDENTITY", "SYSTEM", 1);
  const win::HANDLE token = helpers::getUserTokenForActiveSession();
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(win::CloseHandle(token));
  patch_machine_record({{"sessions", nlohmann::json::parse(R"([{"id":0,"state":"disconnected"}])")}});
  // The attempt as alice has already logged this text, so the counts before and after are compared
  // instead of checking that it is absent.
  const auto token_failures = log_.matching("Failed to obtain user token").size();
  EXPECT_EQ(helpers::getUserTokenForActiveSession(), nullptr);
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to obtain active session. getActiveSessionID() returned: 0"));
  EXPECT_EQ(log_.matching("Failed to obtain user token").size(), token_failures);  // no token was asked for
}

// S-1-5-4 followed by S-1-5-6 ends as true, the swapped order as false. An empty list leaves the
// default, true.
TEST_F(ServiceHelpers, ServiceTestFollowsTheLastOfInteractiveAndService) {
  struct Case {
    const char* account;
    nlohmann::json groups;
    bool expected;
  } cases[] = {
      {"alice", {"S-1-1-0", "S-1-5-4"}, false}, {"alice", {"S-1-5-6"}, true},
      {"alice", {"S-1-5-4", "S-1-5-6"}, true},  {"alice", {"S-1-5-6", "S-1-5-4"}, false},
      {"alice", nlohmann::json::array(), true},
  };
  for (const auto& c : cases) {
    patch_machine_record(
        {{"accounts", {{{"name", "alice"}, {"sid", "S-1-5-21-1-1-1-1001"}, {"groups", c.groups}}}}});
    EXPECT_EQ(helpers::isRunningAsService(), c.expected) << c.groups.dump();
  }
}

TEST_F(ServiceHelpers, GuardImpersonatesOnlyInAServiceWithARealToken) {
  {
    helpers::TryImpersonateThreadAsUser guard(nullptr);
    EXPECT_FALSE(guard.impersonated());
  }
  EXPECT_TRUE(
      log_.contains(spdlog::level::info,
                    "Request to impersonate the thread, but token is invalid or running not as system"));

  const win::HANDLE token = standins::make_account_token("bob", win::TokenImpersonation);
  {
    helpers::TryImpersonateThreadAsUser guard(token);  // alice's desktop process
    EXPECT_FALSE(guard.impersonated());
    EXPECT_EQ(standins::effective_account().name, "alice");
  }
  EXPECT_FALSE(win::CloseHandle(token));  // the guard closed it

  setenv("NORV_IDENTITY", "SYSTEM", 1);
  {
    helpers::TryImpersonateThreadAsUser guard(standins::make_account_token("bob", win::TokenImpersonation));
    EXPECT_TRUE(guard.impersonated());
    EXPECT_EQ(standins::effective_account().name, "bob");
  }
  EXPECT_EQ(standins::effective_account().name, "SYSTEM");
  {
    // A primary token cannot be set on a thread: nothing to revert.
    helpers::TryImpersonateThreadAsUser guard(standins::make_account_token("bob", win::TokenPrimary));
    EXPECT_FALSE(guard.impersonated());
  }
  // 1349 is ERROR_BAD_TOKEN_TYPE: here SetThreadToken was called and refused, whereas the guards
  // with a null token and in alice's process never got that far.
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Tried to impersonate thread. Result: FAILED. Err: 1349"));
}

}  // namespace

namespace {

// What HKCU, the user name and the profile folders mean on this thread right now.
struct seen_identity {
  std::string user;
  std::string profile;
  // True when a value written through HKEY_CURRENT_USER can be read back under alice's SID in
  // HKEY_USERS.
  bool marker_in_alices_hive;
};

seen_identity what_this_thread_sees() {
  wchar_t name[64];
  win::DWORD size = 64;
  EXPECT_TRUE(win::GetUserNameW(name, &size));
  wchar_t* folder = nullptr;
  EXPECT_EQ(win::SHGetKnownFolderPath(win::FOLDERID_Profile, 0, nullptr, &folder), win::S_OK);
  const std::filesystem::path profile(folder);
  win::CoTaskMemFree(folder);
  // A value written through HKCU lands in the hive of the account the thread acts as.
  const win::DWORD one = 1;
  EXPECT_EQ(win::RegSetKeyValueW(win::HKEY_CURRENT_USER, L"Software\\GuardTest", L"Marker", win::REG_DWORD, &one, 4),
            0);
  win::DWORD value = 0, value_size = 4;
  const bool in_alices = win::RegGetValueW(win::HKEY_USERS, L"S-1-5-21-1000-1000-1000-1001\\Software\\GuardTest",
                                           L"Marker", win::RRF_RT_REG_DWORD, nullptr, &value, &value_size) == 0;
  // Deleted while the thread still has the same identity, so the marker cannot linger and give a
  // later look, made under another account, a false hit.
  win::RegDeleteTreeW(win::HKEY_CURRENT_USER, L"Software\\GuardTest");
  // GetUserNameW counts the terminating null in size: for alice it is 6, so 5 characters are kept.
  return {std::string(name, name + size - 1), profile.filename().string(), in_alices};
}

class ImpersonationGuard : public testing_support::SystemRootTest {
 protected:
  testing_support::LogCapture log_;
};

TEST_F(ImpersonationGuard, AsSystemTheUsersIdentityHoldsForTheScopeOnly) {
  root_.run_as("SYSTEM");
  const win::HANDLE primary = helpers::getUserTokenForActiveSession();
  ASSERT_NE(primary, nullptr);
  win::HANDLE token = nullptr;
  // The session's token is a primary one, and a thread takes only an impersonation token, hence
  // the copy. The copy is a handle of its own, so the primary token can be closed before the guard
  // starts.
  ASSERT_TRUE(win::DuplicateTokenEx(primary, win::MAXIMUM_ALLOWED, nullptr, win::SecurityImpersonation,
                                    win::TokenImpersonation, &token));
  win::CloseHandle(primary);
  {
    helpers::TryImpersonateThreadAsUser guard(token);
    ASSERT_TRUE(guard.impersonated());
    const auto inside = what_this_thread_sees();
    EXPECT_EQ(inside.user, "alice");
    EXPECT_EQ(inside.profile, "alice");
    EXPECT_TRUE(inside.marker_in_alices_hive);
  }
  const auto after = what_this_thread_sees();
  EXPECT_EQ(after.user, "SYSTEM");
  EXPECT_EQ(after.profile, "systemprofile");
  EXPECT_FALSE(after.marker_in_alices_hive);
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::info, "Tried to revert the impersonation. Result: SUCCESS"));
}

// The token is of the right type for a thread, so the refusal comes only from the process not
// being a service. The guard still closes the token.
TEST_F(ImpersonationGuard, AnInteractiveProcessKeepsItsOwnIdentity) {
  const win::HANDLE bobs = standins::make_account_token("bob", win::TokenImpersonation);
  {
    helpers::TryImpersonateThreadAsUser guard(bobs);
    EXPECT_FALSE(guard.impersonated());
    const auto inside = what_this_thread_sees();
    EXPECT_EQ(inside.user, "alice");
    EXPECT_TRUE(inside.marker_in_alices_hive);
  }
  EXPECT_FALSE(win::CloseHandle(bobs));  // the guard closed it
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Request to impersonate the thread, but token is invalid or running not as system"));
}

}  // namespace
