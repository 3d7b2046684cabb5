#pragma once
// The locks that the system's processes take to coordinate with one another on something they
// share: a host folder the plug-in installer copies into, a folder it removes, the folder of a
// state file, a journal, a service's state.
//
// A flock on the shared object itself would be a lock that every account able to open the object
// could take as well (a 0755 folder, a 0644 file): such an account could hold it for ever, so that
// root's process waits, or make an attempt that does not wait fail. So each lock is a file of its
// own, mode 0600, in the folder .system/locks of the system root, which is the running account's
// alone (0700): no other account can open it. The lock of an object is named from the device and
// inode of the object, so every process that opened the same object takes the same lock, whatever
// path it came by; a lock that guards no object (a service's state) has a name of its own.
//
// A lock file stays for the next holder: the objects locked are few and long-lived (host folders,
// state folders, journals), and making and removing a file at each lock would cost more than the
// work it guards. A holder that removed the object its lock guards (a staging folder, a folder set
// aside for removal) retires the lock, which takes the file away when no other holder has it. A
// taker that got the lock of a file retired meanwhile (its name now names another file, or none)
// takes the lock again by the name.
//
// Every wait is bounded, on the stand-in clock (so tests run it on virtual time), and a lock not
// had is reported: held() is false, and error() says why (resource_unavailable_try_again when
// another holder kept it for the whole wait).
//
// A lock object belongs to one holder; it may be moved to another thread, never shared.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "standins/unique_fd.h"

namespace standins::coordination {

enum class mode : bool {
  shared,     // beside other shared holders
  exclusive,  // alone
};

class lock {
 public:
  // Holds nothing.
  lock() = default;

  // Takes the lock of the object that `object` describes (from fstat of an open descriptor),
  // waiting for it `wait` at most.
  lock(const struct stat& object, mode how, std::chrono::milliseconds wait);

  // Takes the lock named `name` (a file name: no "/", not starting with a dot), for what is not
  // one object on the disk. Names of objects' locks begin with "object-".
  lock(std::string_view name, mode how, std::chrono::milliseconds wait);

  lock(lock&& other) noexcept = default;
  lock& operator=(lock&& other) noexcept;
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;
  ~lock() { release(); }

  bool held() const noexcept { return file_.valid(); }
  // Why the lock is not held; cleared while it is.
  std::error_code error() const noexcept { return error_; }

  // Lets go now (the destructor does otherwise); the lock file stays.
  void release() noexcept;

  // Lets go for good, for a holder that removed the object its lock guards: the lock file goes
  // too, unless another holder has it.
  void retire() noexcept;

 private:
  friend lock lock_object(int fd, mode how, std::chrono::milliseconds wait);
  void take(std::string name, mode how, std::chrono::milliseconds wait);

  standins::unique_fd file_;                           // the lock file, locked
  std::string name_;                                   // its name in the folder
  std::shared_ptr<const standins::unique_fd> folder_;  // the folder .system/locks it lies in
  std::error_code error_;
};

// The lock of the object open at `fd`, as lock(fstat of it, how, wait) takes it.
lock lock_object(int fd, mode how, std::chrono::milliseconds wait);

}  // namespace standins::coordination
