// A forked child ends with its test: when the object goes, and when the test's process dies
// without running any destructor.

#include "testing/forked_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "testing/process_ends.h"

namespace testing_support {
namespace {

TEST(ForkedChild, AChildThatEndsGivesItsStatusAndOneStillRunningIsKilledWhenTheObjectGoes) {
  forked_child ends([]() -> int { return 7; });
  const auto status = ends.wait_for_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_EQ(ends.kill(), *status) << "an ended child keeps its status";

  std::optional<awaited_process> watched;
  {
    forked_child looping([]() -> int {
      for (;;) ::pause();
    });
    ASSERT_GT(looping.pid(), 0);
    watched.emplace(looping.pid());
    EXPECT_FALSE(looping.wait_for_end(std::chrono::milliseconds(0)));
  }
  EXPECT_TRUE(watched->wait_for_end(std::chrono::milliseconds(0))) << "the child outlived its object";
}

// A test ended by its time limit or a crash runs no destructor: its children die with it.
TEST(ForkedChild, AChildDiesWithItsTestsProcess) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // A stand-in for a test's process: it makes a child that loops for ever, says its number, and
  // waits to be killed.
  forked_child test_process([&]() -> int {
    ::close(report[0]);
    forked_child looping([]() -> int {
      for (;;) ::pause();
    });
    const pid_t pid = looping.pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) return 1;
    for (;;) ::pause();
  });
  ::close(report[1]);
  pid_t looping = -1;
  const bool reported = ::read(report[0], &looping, sizeof looping) == sizeof looping;
  ::close(report[0]);
  ASSERT_TRUE(reported && looping > 0);
  awaited_process child(looping);  // killed here if the check below fails

  test_process.kill();
  EXPECT_TRUE(child.wait_for_end()) << "the child outlived its test's process";
}

}  // namespace
}  // namespace testing_support
