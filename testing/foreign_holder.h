#pragma once
// For tests of what another account's process can do to the system's files: a child process that
// becomes "nobody" (when the test runs as root; otherwise it keeps the test's account, and is still
// a process other than the one under test), does its work, says how it went, and holds whatever
// that work took (locks, open files) until the holder goes away.
//
// Each holder belongs to the test thread that made it.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

class foreign_holder {
 public:
  // Runs `work` in the child once it is the other account; its answer (`answer_size` bytes) comes
  // back in answer(). `work` runs in a child of a process that may have threads: it keeps to
  // system calls. Fails the test when no whole answer came within ten seconds.
  foreign_holder(const std::function<std::string()>& work, std::size_t answer_size) {
    int report[2] = {-1, -1};
    int release[2] = {-1, -1};
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0)
          ::_exit(1);
      }
      const std::string answer = work();
      if (::write(report[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(1);
      char byte;
      while (::read(release[0], &byte, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    EXPECT_GT(pid_, 0);
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    answer_.resize(answer_size);
    std::size_t got = 0;
    pollfd ready{report[0], POLLIN, 0};
    while (got < answer_size && ::poll(&ready, 1, 10'000) == 1) {
      const ssize_t n = ::read(report[0], answer_.data() + got, answer_size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    answer_.resize(got);
    EXPECT_EQ(got, answer_size) << "the other account's process did not say how its work went";
  }
  ~foreign_holder() {
    ::close(release_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  foreign_holder(const foreign_holder&) = delete;
  foreign_holder& operator=(const foreign_holder&) = delete;

  // What the work answered; shorter than asked when it said nothing in time.
  const std::string& answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string answer_;
};

}  // namespace testing_support
