#pragma once
// For tests of the locks the system's processes coordinate on: another account's process that
// holds a flock on files or folders of the system (shared or exclusive), as any account that can
// open them could. What the system locks must be other objects, so that such a holder can neither
// keep a run waiting nor make an attempt that does not wait fail.
//
// The holder (foreign_holder.h) opens each object before it gives up root for "nobody" (the
// test's root is root's alone; on a machine the same folders are open to every account, and what
// counts is whose process holds the lock on the very object), takes the flocks without waiting,
// says whether it got them all, and holds them until the holder goes away.
//
// Each holder belongs to the test thread that made it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/foreign_holder.h"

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
    holder_ = std::make_unique<foreign_holder>(
        [&] {
          for (const int fd : fds)
            if (fd < 0 || ::flock(fd, operation | LOCK_NB) != 0) return std::string("0");
          return std::string("1");
        },
        1);
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
    held_ = holder_->answer() == "1";
    EXPECT_TRUE(held_) << "the other account's process did not get its flocks";
  }

  bool held() const { return held_; }

 private:
  std::unique_ptr<foreign_holder> holder_;
  bool held_ = false;
};

}  // namespace testing_support
