#include "plugin_installer/sweep_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "win/timing.h"

namespace copy_into_place {
namespace {

// How long a maker waits for a clean-up, which holds the lock only to remove a few names.
constexpr win::DWORD kMakerWaitMs = 5000;
constexpr win::DWORD kLongestPauseMs = 10;

}  // namespace

bool FlockWithin(int fd, int operation, win::DWORD wait_ms) {
  const std::uint64_t deadline = win::GetTickCount64() + wait_ms;
  win::DWORD pause = 1;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || win::GetTickCount64() >= deadline) return false;
    win::Sleep(pause);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
  return true;
}

SweepLock::SweepLock(int folder, Role role)
    // An open file description of its own: a lock on a duplicate of the caller's descriptor would
    // be shared with every other holder of that description.
    : lock_(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!lock_.valid()) return;
  held_ = role == Role::kMaker ? FlockWithin(lock_.get(), LOCK_SH, kMakerWaitMs)
                               : ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace copy_into_place
