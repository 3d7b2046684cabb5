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
// The lock is the folder's coordination lock (standins/coordination_lock.h): a lock file that no
// other account can open, so no other account can hold it and keep a copy from its folder. Two
// holders in one process exclude each other as two processes do, and the kernel drops the lock
// with a killed holder.
//
// One object per holder, on the thread that made it.

#include <chrono>

#include "standins/coordination_lock.h"

namespace copy_into_place {

class SweepLock {
 public:
  enum class Role : bool {
    kMaker,    // shared, waiting a few seconds at most for a clean-up to finish
    kSweeper,  // exclusive, never waiting
  };

  // Takes the lock of the folder open at `folder` (any descriptor of it) for `role`.
  SweepLock(int folder, Role role);
  SweepLock(const SweepLock&) = delete;
  SweepLock& operator=(const SweepLock&) = delete;
  ~SweepLock() = default;  // the lock goes with its object

  // Whether the lock is held: a maker that does not hold it must not make such names; a sweeper
  // that does not hold it must leave every such name alone.
  bool held() const noexcept { return lock_.held(); }

 private:
  standins::coordination::lock lock_;
};

// The lock of a folder the installer works in alone (a staging folder, a plug-in folder set aside
// for removal), taken exclusively without waiting: held while its process lives, so that a
// clean-up tells a folder at work from one a killed run left. Not held when another holds it.
standins::coordination::lock LockWorkFolder(int folder);

// How long a maker waits for a clean-up, which holds the lock only to remove a few names (on the
// stand-in clock, so a test on the virtual clock waits no real time).
inline constexpr std::chrono::milliseconds kMakerWait{5000};

}  // namespace copy_into_place
