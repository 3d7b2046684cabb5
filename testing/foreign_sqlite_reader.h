#pragma once
// For tests of the SQLite databases the system's processes share (the registry, the security
// records): another account's process that opens what it can of a list of files and takes on each
// the byte-range locks a reader of SQLite takes, as any account that can open the files could.
// A read lock is all a descriptor opened for reading allows, and it is enough: on a database file
// (the PENDING, RESERVED and SHARED bytes) it keeps every writer of a database in rollback mode
// waiting, and on a "-shm" file (the WAL lock bytes and the dead-man switch) every writer and
// checkpoint of a database in WAL mode.
//
// The holder is a child process that becomes "nobody" (uid and gid 65534) before it opens
// anything, so that it opens only what that account may open. It says which files it opened and
// locked, and holds the locks until the holder goes away. Run as root only (the tests that use it
// skip otherwise).
//
// Each holder belongs to the test thread that made it.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

class foreign_sqlite_reader {
 public:
  explicit foreign_sqlite_reader(std::vector<std::filesystem::path> files) : files_(std::move(files)) {
    int report[2] = {-1, -1};
    int release[2] = {-1, -1};
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
      std::string got;
      for (const auto& file : files_) got += lock_as_a_reader(file) ? '1' : '0';
      if (::write(report[1], got.data(), got.size()) != static_cast<ssize_t>(got.size())) ::_exit(1);
      char byte;
      while (::read(release[0], &byte, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    EXPECT_GT(pid_, 0);
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    std::string got(files_.size(), '?');
    pollfd ready{report[0], POLLIN, 0};
    std::size_t read = 0;
    while (read < got.size() && ::poll(&ready, 1, 10'000) == 1) {
      const ssize_t n = ::read(report[0], got.data() + read, got.size() - read);
      if (n <= 0) break;
      read += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    EXPECT_EQ(read, got.size()) << "the other account's process did not say what it opened";
    for (std::size_t i = 0; i < read; ++i)
      if (got[i] == '1') locked_.push_back(files_[i]);
  }
  ~foreign_sqlite_reader() {
    ::close(release_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  foreign_sqlite_reader(const foreign_sqlite_reader&) = delete;
  foreign_sqlite_reader& operator=(const foreign_sqlite_reader&) = delete;

  // The files the other account opened and locked, in the order given.
  const std::vector<std::filesystem::path>& locked() const { return locked_; }

 private:
  // In the child: opens `file` for reading and takes a reader's locks on it; the descriptor stays
  // open (a POSIX lock ends with the process's first close of the file).
  static bool lock_as_a_reader(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool shm =
        file.native().size() > 4 && file.native().compare(file.native().size() - 4, 4, "-shm") == 0;
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = shm ? 120 : 0x40000000;  // the WAL lock bytes; the PENDING byte
    range.l_len = shm ? 9 : 2 + 510;         // with the dead-man switch; RESERVED and SHARED
    return ::fcntl(fd, F_SETLK, &range) == 0;
  }

  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> locked_;
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace testing_support
