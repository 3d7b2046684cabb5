#pragma once
// A lock on a folder that tells what a live process is making there from what a killed one left.
//
// Some names the plug-in installer makes look, for a moment, exactly like the remains of a killed
// run: a staging folder just made is empty until its maker has locked it (copy_into_place.h), and
// a file copy stands under its temporary name until it is renamed into place. A clean-up that
// removed such a name would pull it from under a live process. So a maker holds the folder's lock
// shared from before it makes such a name until the name is no longer ambiguous (the staging folder
// is locked itself, the copy renamed or removed), and a clean-up removes these remains only while
// it holds the lock exclusively. It never waits for that: when a maker is at work, the remains stay
// for a later clean-up.
//
// The lock is a flock on an open file description of the folder's own, so two holders in one
// process exclude each other as two processes do, and the kernel drops it with a killed holder.
// Only this program's processes take it; nothing else is kept from the folder.
//
// One object per holder, on the thread that made it.

#include "foundation/filesystem/unique_fd.h"
#include "win/types.h"

namespace copy_into_place {

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on the open file description of `fd`, waiting
// while another holds a conflicting one, for `wait_ms` at most (on the platform's clock, so a test
// on the virtual clock waits no real time). Whether it was taken.
bool FlockWithin(int fd, int operation, win::DWORD wait_ms);

class SweepLock {
 public:
  enum class Role : bool {
    kMaker,    // shared, waiting a few seconds at most for a clean-up to finish
    kSweeper,  // exclusive, never waiting
  };

  // Takes the lock of the folder open at `folder` (any descriptor of it but O_PATH) for `role`.
  SweepLock(int folder, Role role);
  SweepLock(const SweepLock&) = delete;
  SweepLock& operator=(const SweepLock&) = delete;
  ~SweepLock() = default;  // the lock goes with the descriptor

  // Whether the lock is held: a maker that does not hold it must not make such names; a sweeper
  // that does not hold it must leave every such name alone.
  bool held() const noexcept { return held_; }

 private:
  norv::filesystem::unique_fd lock_;
  bool held_ = false;
};

}  // namespace copy_into_place
