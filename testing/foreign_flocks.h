#pragma once
// For tests of the locks the system's processes coordinate on: another account's process that
// holds a flock on files or folders of the system (shared or exclusive), as any account that can
// open them could. What the system locks must be other objects, so that such a holder can neither
// keep a run waiting nor make an attempt that does not wait fail.
//
// The holder is a child process. It opens each object before it gives up root for "nobody" (the
// test's root is root's alone; on a machine the same folders are open to every account, and what
// counts is whose process holds the lock on the very object), takes the flocks without waiting,
// says whether it got them all, and holds them until the holder goes away. Not run as root, the
// child keeps the test's account, and the flocks are still held by a process other than the one
// under test.
//
// Each holder belongs to the test thread that made it.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

class foreign_flocks {
 public:
  // `operation` is LOCK_SH or LOCK_EX. Fails the test (held() false) when a lock was not had
  // within ten seconds.
  foreign_flocks(const std::vector<std::filesystem::path>& objects, int operation) {
    std::vector<int> fds;
    for (const auto& object : objects) {
      const int fd = ::open(object.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << object;
      fds.push_back(fd);
    }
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
      char got = '1';
      for (const int fd : fds)
        if (fd < 0 || ::flock(fd, operation | LOCK_NB) != 0) got = '0';
      if (::write(report[1], &got, 1) != 1) ::_exit(1);
      char byte;
      while (::read(release[0], &byte, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    EXPECT_GT(pid_, 0);
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    pollfd ready{report[0], POLLIN, 0};
    char got = '0';
    if (::poll(&ready, 1, 10'000) == 1 && ::read(report[0], &got, 1) == 1) held_ = got == '1';
    ::close(report[0]);
    EXPECT_TRUE(held_) << "the other account's process did not get its flocks";
  }
  ~foreign_flocks() {
    ::close(release_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  foreign_flocks(const foreign_flocks&) = delete;
  foreign_flocks& operator=(const foreign_flocks&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace testing_support
