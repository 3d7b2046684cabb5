#pragma once
// A child of the test made by fork(), running a body of the test's own code: a writer killed at a
// random moment, a process that races the test. Such a body often loops until it is killed, so the
// child must not outlive its test however the test ends: the object kills (SIGKILL) and reaps a
// child that still runs when it goes (a failed assertion returns early), and the kernel kills the
// child when the test process dies first (a test ended by its time limit or a crash runs no
// destructor).
//
// Make and use it on the test's main thread: the kernel's parent-death signal follows the thread
// that forked, and the child of a process with threads keeps to what is safe after fork.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "testing/waits.h"

namespace testing_support {

// Called first thing in a child just forked from the process `test`: the kernel kills the child
// when the thread that forked it ends (with the test's process, when that is its main thread).
// False when the test was gone already.
inline bool dies_with(pid_t test) { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == test; }

class forked_child {
 public:
  // Runs `body` (returning an int) in the child, which then exits with what it returned. A failed
  // fork fails the test and leaves pid() at -1.
  template <typename Body>
  explicit forked_child(Body&& body) {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!dies_with(test)) ::_exit(127);
      ::_exit(std::forward<Body>(body)());
    }
    EXPECT_GT(pid_, 0) << "fork failed";
  }
  ~forked_child() { kill(); }
  forked_child(const forked_child&) = delete;
  forked_child& operator=(const forked_child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child's end, at most `limit`, and reaps it: its wait status, or nothing while it
  // still runs.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit = kGenerousWait) {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) status_ = status;
    }
    return status_;
  }

  // Ends the child with SIGKILL, unless it ended already, and reaps it: its wait status.
  int kill() {
    if (pid_ <= 0) return 0;
    if (!status_) {
      int status = 0;
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
};

}  // namespace testing_support
