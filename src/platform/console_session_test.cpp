/*
 * Checks the session lookup and the token duplication against a simulated machine. The tests
 * choose the sessions by patching the machine record and the calling account through the
 * NORV_IDENTITY variable, then compare results, last errors and captured log lines. The fixture
 * undoes what would otherwise leak into the next test.
 */
#include "platform/console_session.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "standins/identity.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace norv::util {
namespace {

using norv::platform::testing::patch_machine_record;

class ConsoleSession : public testing_support::SystemRootTest {
 protected:
  // Impersonation belongs to the thread and the variable to the process, so both would outlast a
  // test that stopped early at a failed assertion.
  void TearDown() override {
    win::RevertToSelf();
    unsetenv("NORV_IDENTITY");
  }
  testing_support::LogCapture log_;
};

// The second case lists session 3 before session 1, both active, and expects 3: list order
// decides, not the lowest id. In the third, "connected" does not count as active, so the answer is
// 0.
TEST_F(ConsoleSession, TheFirstActiveSessionInOrderIsTheActiveOne) {
  struct Case {
    const char* sessions;
    std::uint32_t expected;
  } cases[] = {
      {R"([{"id":0,"state":"disconnected"},{"id":1,"state":"disconnected"},
           {"id":2,"state":"active","user":"alice"}])",
       2},
      {R"([{"id":3,"state":"active","user":"bob"},{"id":1,"state":"active","user":"alice"}])", 3},
      {R"([{"id":0,"state":"disconnected"},{"id":1,"state":"connected"}])", 0},
  };
  for (const auto& c : cases) {
    const auto sessions = nlohmann::json::parse(c.sessions);
    patch_machine_record({{"sessions", sessions}});
    EXPECT_EQ(get_active_session_id(), c.expected) << c.sessions;
    // The logged count covers all listed sessions, not just the active ones: the first case logs 3
    // although one is active.
    EXPECT_TRUE(log_.contains(spdlog::level::debug,
                              "Active sessions count = " + std::to_string(sessions.size()) + "\n"));
    EXPECT_TRUE(
        log_.contains(spdlog::level::info, "Active sessions id = " + std::to_string(c.expected) + "\n"));
  }
}

// The two types are told apart by use: a thread can wear an impersonation token but not a primary
// one. No sessions are patched here, so the test relies on the fixture's own record, where alice
// holds the active session.
TEST_F(ConsoleSession, TheUsersTokenIsDuplicatedAsTheTypeAsked) {
  setenv("NORV_IDENTITY", "SYSTEM", 1);  // only the system may ask for a session user's token
  const win::HANDLE primary = active_console_primary_access_token(win::TokenPrimary);
  ASSERT_NE(primary, win::INVALID_HANDLE_VALUE);
  ASSERT_NE(primary, nullptr);
  EXPECT_FALSE(win::SetThreadToken(nullptr, primary));  // a primary token cannot be worn
  EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_TOKEN_TYPE);
  EXPECT_TRUE(win::CloseHandle(primary));

  const win::HANDLE impersonation = active_console_primary_access_token(win::TokenImpersonation);
  ASSERT_NE(impersonation, win::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(win::SetThreadToken(nullptr, impersonation));
  EXPECT_EQ(standins::effective_account().name, "alice");  // the console session's user
  win::RevertToSelf();
  EXPECT_TRUE(win::CloseHandle(impersonation));
}

// Walks through three failures in turn: a caller without the right to ask, an active session
// without a user, and no active session. The order matters, since the identity set for the second
// step stays in force for the third.
TEST_F(ConsoleSession, NoTokenIsTheInvalidHandleValueWithTheReasonLogged) {
  // A desktop process may not take another session's token.
  EXPECT_EQ(active_console_primary_access_token(win::TokenPrimary), win::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get access token for console user: GLE: 1314\n"));

  setenv("NORV_IDENTITY", "SYSTEM", 1);
  patch_machine_record({{"sessions", nlohmann::json::parse(R"([{"id":1,"state":"active"}])")}});
  EXPECT_EQ(active_console_primary_access_token(win::TokenPrimary), win::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get access token for console user: GLE: 1008\n"));

  patch_machine_record({{"sessions", nlohmann::json::parse(R"([{"id":0,"state":"disconnected"}])")}});
  EXPECT_EQ(active_console_primary_access_token(win::TokenImpersonation), win::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "The only system session is active\n"));
}

}  // namespace
}  // namespace norv::util
