/*
 * Tests the debugger check against a real ptrace relation and the debug output against captured
 * standard error. The traced case runs in a forked child that reports by exit status: 2 when
 * ptrace is refused, 1 when it sees a debugger, 0 when it does not.
 */
#include "win/debugger.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(DebuggerTest, PresentOnlyWhileTraced) {
  EXPECT_EQ(win::IsDebuggerPresent(), win::FALSE);

  // A child that asks to be traced by us sees a debugger.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    _exit(win::IsDebuggerPresent() == win::TRUE ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(DebuggerTest, OutputGoesToStandardError) {
  testing::internal::CaptureStderr();
  win::OutputDebugStringA("debugger line\r\n");
  win::OutputDebugStringA(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "debugger line\r\n");
}

}  // namespace
