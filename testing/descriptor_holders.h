#pragma once
// For tests of paths that lead through a process file system: objects that exist only as a
// process's descriptor (a memory file), and a second process that holds a file open, so that
// /proc/<pid>/fd/N of another process names it.
//
// Each holder belongs to the test thread that made it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "standins/unique_fd.h"

namespace testing_support {

// A memory file holding `content`, open in this process as descriptor fd() until the holder goes
// away; its /proc link reads "/memfd:<name> (deleted)".
class memory_file {
 public:
  memory_file(const char* name, std::string_view content) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid());
    EXPECT_EQ(::write(fd_.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }

  int fd() const { return fd_.get(); }

 private:
  standins::unique_fd fd_;
};

// A child process that holds `file` open (as descriptor fd() in it) until the holder goes away:
// the child waits for the end of a pipe whose writing end only this process holds, so it ends
// when the holder closes that end, or when this process ends.
class file_held_by_child {
 public:
  explicit file_held_by_child(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << file;
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[1]);
      char byte;
      while (::read(ends[0], &byte, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    EXPECT_GT(pid_, 0);
    ::close(ends[0]);
    release_ = ends[1];
  }
  ~file_held_by_child() {
    ::close(release_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    ::close(fd_);
  }
  file_held_by_child(const file_held_by_child&) = delete;
  file_held_by_child& operator=(const file_held_by_child&) = delete;

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // The child's link to the file.
  std::string proc_link() const { return "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  int release_ = -1;
  pid_t pid_ = -1;
};

}  // namespace testing_support
