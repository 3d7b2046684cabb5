/*
 * Maps a role to a lock request on the folder: a maker asks for shared access and waits up to 5000
 * ms, while a sweeper and LockWorkFolder ask for exclusive access without waiting.
 */
#include "plugin_installer/sweep_lock.h"

namespace copy_into_place {

using standins::coordination::mode;

SweepLock::SweepLock(int folder, Role role)
    : lock_(role == Role::kMaker ? standins::coordination::lock_object(folder, mode::shared, kMakerWait)
                                 : standins::coordination::lock_object(folder, mode::exclusive,
                                                                       std::chrono::milliseconds(0))) {}

standins::coordination::lock LockWorkFolder(int folder) {
  return standins::coordination::lock_object(folder, mode::exclusive, std::chrono::milliseconds(0));
}

}  // namespace copy_into_place
