#pragma once
// For tests of folders that must get an exact mode whatever the process's umask: a scope with a
// given umask, a folder's permission bits as the file system reports them, and what a folder holds
// with the modes and owners of its entries.
//
// The umask belongs to the whole process: a test sets it only while no thread outside the
// operation it checks makes files or folders (ctest runs each test in a process of its own).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Sets the process's umask for its lifetime and puts the previous one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The permission bits (with set-id and sticky bits) of what stands at `at`, not following a
// link; -1 when nothing does.
inline int mode_bits(const std::filesystem::path& at) {
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Every entry below `folder`, links not followed, as "name mode owner" lines: two listings compare
// equal when nothing below the folder was made, removed, or given another mode or owner.
inline std::vector<std::string> entries_below(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    entries.push_back(std::filesystem::relative(entry.path(), folder).string() + " " +
                      std::to_string(info.st_mode) + " " + std::to_string(info.st_uid));
  }
  return entries;
}

}  // namespace testing_support
