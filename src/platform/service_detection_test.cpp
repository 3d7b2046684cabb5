/*
 * Checks running_as_service() on simulated machines whose accounts and token groups the tests
 * choose. NORV_IDENTITY selects the account the process runs as, and the fixture clears it when a
 * test ends; the table test rewrites the machine record instead. A token that cannot be opened and
 * an account the machine does not know are covered too, and both must count as a service.
 */
#include "platform/service_detection.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::util {
namespace {

class ServiceDetectionTest : public testing_support::SystemRootTest {
 protected:
  // Without this, an identity set by one test would carry over into the next one in the same
  // process.
  ~ServiceDetectionTest() override { ::unsetenv("NORV_IDENTITY"); }

  // A machine with one account "probe" whose token lists `groups` (a JSON array text).
  void machine_with_groups(const std::string& groups) {
    root_.write_file(
        ".system/machine.json",
        R"({"accounts": [{"name": "probe", "sid": "S-1-5-21-1-2-3-1005", "kind": "user", "groups": )" +
            groups + R"(}], "defaultIdentity": "probe"})");
  }
};

TEST_F(ServiceDetectionTest, DefaultAccountsOfTheFixture) {
  EXPECT_FALSE(running_as_service());  // alice, interactive
  ::setenv("NORV_IDENTITY", "bob", 1);
  EXPECT_FALSE(running_as_service());
  ::setenv("NORV_IDENTITY", "SYSTEM", 1);
  EXPECT_TRUE(running_as_service());
}

TEST_F(ServiceDetectionTest, TheLastListedOfInteractiveAndServiceDecides) {
  struct Case {
    const char* groups;
    bool service;
  };
  // With S-1-5-4 before S-1-5-6 the later entry wins and the answer is true; the swapped order
  // gives false.
  const Case cases[] = {
      {R"(["S-1-1-0", "S-1-5-4"])", false},
      {R"(["S-1-5-6"])", true},
      {R"(["S-1-5-4", "S-1-5-6"])", true},
      {R"(["S-1-5-6", "S-1-5-4"])", false},
      {R"(["S-1-1-0", "S-1-5-11"])", true},  // neither: a batch or network logon
      {R"([])", true},
      {R"(["S-1-5-40", "S-1-5-4-1"])", true},  // look-alikes match neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    machine_with_groups(c.groups);
    EXPECT_EQ(running_as_service(), c.service);
  }
}

// The refusal lasts for the inner block only, so the final check shows that the answer is worked
// out afresh on each call.
TEST_F(ServiceDetectionTest, ATokenThatCannotBeOpenedCountsAsService) {
  testing_support::LogCapture log;
  {
    const auto refused = standins::faults::arm(standins::faults::token_open, {});
    EXPECT_TRUE(running_as_service());  // alice, whose token would say interactive
  }
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to open the process handle. GLE: 5\n"));
  EXPECT_FALSE(running_as_service());
}

TEST_F(ServiceDetectionTest, AnAccountWithoutTokenGroupsCountsAsService) {
  ::setenv("NORV_IDENTITY", "unknown-account", 1);
  EXPECT_TRUE(running_as_service());
}

}  // namespace
}  // namespace norv::util
