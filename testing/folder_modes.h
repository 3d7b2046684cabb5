#pragma once
// For tests of folders that must get an exact mode whatever the process's umask: a scope with a
// given umask, and a folder's permission bits as the file system reports them.
//
// The umask belongs to the whole process: a test sets it only while no thread outside the
// operation it checks makes files or folders (ctest runs each test in a process of its own).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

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

}  // namespace testing_support
