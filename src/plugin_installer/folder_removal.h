#pragma once
// Removes a plug-in folder from a host folder so that its name holds the whole plug-in or nothing.
//
// The host applications, and the installer's own next run, take a folder at a plug-in's name for
// an installed plug-in. A removal element by element that stops part-way (a file held open, a kill)
// would leave a broken plug-in under that name, which every later install then skips as installed.
// So the folder is first renamed, in one step of the file system, to a private name of the host
// folder (kRemovalPrefix and 16 random hexadecimal digits; the dot keeps it out of the host
// applications' lists), and removed there. A removal that stops part-way leaves only that private
// folder, which FinishInterruptedRemovals removes on a later run.
//
// The folder is locked (LockWorkFolder, sweep_lock.h: a lock no other account can take) under its
// private name from the moment it has it until it is gone, and it takes the name under the host
// folder's SweepLock as a maker: so the clean-up, which removes only unlocked folders under that
// lock as a sweeper, never takes a removal under way for one a killed run left.
//
// Everything goes through the descriptor of a host folder that root alone can change (the caller
// opened it with OpenHostFolder), never through a link. Used on the installer's main thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/filesystem/path.h"

namespace copy_into_place {

inline constexpr std::string_view kRemovalPrefix = ".plugin-remove-";
inline constexpr std::size_t kRemovalDigits = 16;

// Removes the entry `name` of the host folder open at `host` (known as `host_path`): a folder as
// above, anything else (a file, a link, never followed) in one step. A cleared code when nothing
// stands at the name afterwards and nothing of it is left; otherwise the error of the failed step.
// When only the removal under the private name failed, the name is free all the same.
std::error_code RemoveFolderWhole(int host, const norv::filesystem::path& host_path, const std::string& name);

// Removes the private folders that removals cut short left in the host folder open at `host`
// (known as `host_path`): real folders of root's or this account's under such a name that no
// removal holds. Failures are logged; what cannot be removed stays for a later call.
void FinishInterruptedRemovals(int host, const norv::filesystem::path& host_path);

}  // namespace copy_into_place
