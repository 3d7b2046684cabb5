#pragma once
// For tests of the SQLite databases the system's processes share (the registry, the security
// records): another account's process that opens what it can of a list of files and takes on each
// the byte-range locks a reader of SQLite takes, as any account that can open the files could.
// A read lock is all a descriptor opened for reading allows, and it is enough: on a database file
// (the PENDING, RESERVED and SHARED bytes) it keeps every writer of a database in rollback mode
// waiting, and on a "-shm" file (the WAL lock bytes and the dead-man switch) every writer and
// checkpoint of a database in WAL mode.
//
// The holder (foreign_holder.h) becomes "nobody" before it opens anything, so that it opens only
// what that account may open, says which files it opened and which of them it locked, and holds
// the locks until the holder goes away. Meant for tests that run as root.
//
// Each holder belongs to the test thread that made it.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/foreign_holder.h"

namespace testing_support {

class foreign_sqlite_reader {
 public:
  explicit foreign_sqlite_reader(const std::vector<std::filesystem::path>& files)
      : holder_(
            [&] {
              std::string got;
              for (const auto& file : files) got += lock_as_a_reader(file);
              return got;
            },
            files.size()) {
    for (std::size_t i = 0; i < holder_.answer().size(); ++i) {
      if (holder_.answer()[i] != kNotOpened) opened_.push_back(files[i]);
      if (holder_.answer()[i] == kLocked) locked_.push_back(files[i]);
    }
  }

  // The files the other account could open, whether or not it could lock them then (a writer of
  // root's may have held a clashing lock at that moment), in the order given.
  const std::vector<std::filesystem::path>& opened() const { return opened_; }
  // The files the other account opened and locked, in the order given.
  const std::vector<std::filesystem::path>& locked() const { return locked_; }

 private:
  static constexpr char kNotOpened = '0';
  static constexpr char kOpened = 'o';
  static constexpr char kLocked = 'l';

  // In the child: opens `file` for reading and takes a reader's locks on it; the descriptor stays
  // open (a POSIX lock ends with the process's first close of the file). Says how far it got.
  static char lock_as_a_reader(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kNotOpened;
    const std::string& name = file.native();
    const bool shm = name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0;
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = shm ? 120 : 0x40000000;  // the WAL lock bytes; the PENDING byte
    range.l_len = shm ? 9 : 2 + 510;         // with the dead-man switch; RESERVED and SHARED
    return ::fcntl(fd, F_SETLK, &range) == 0 ? kLocked : kOpened;
  }

  foreign_holder holder_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::filesystem::path> locked_;
};

}  // namespace testing_support
