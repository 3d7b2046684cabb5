#pragma once
// Folders made with exactly the mode the caller names, whatever the process's umask. A process
// that runs as root and makes a folder to stage or hold files for others (a host application's
// plug-in folder, the installer's staging folders) must not let the umask decide who may write
// there: under umask 0000 a plain mkdir makes a folder that every account can write into.
//
// A folder that cannot be made fails as mkdir fails; the fault point "folder.create"
// (standins/faults.h) plays a refusal there, matched on the new folder's path.
//
// Each folder is made owner-only first (mkdir with 0700, which a umask can only narrow), so no other
// account can use it before it has its mode, and is then given the mode through a descriptor opened
// on it without following links.
//
// Any thread; races with other processes on the same path are the file system's.

#include <string>
#include <system_error>

#include "foundation/filesystem/file_status.h"
#include "foundation/filesystem/path.h"
#include "foundation/filesystem/unique_fd.h"

namespace norv::filesystem {

// Makes the new folder `folder` (its parent must exist) with exactly `mode` and gives it open for
// reading. Anything that stands at the name already fails with file_exists; a folder that another
// account put in the name's place before it could be opened fails with permission_denied and is
// left alone. On any other failure the folder made is removed again.
unique_fd make_folder_with_mode(const path& folder, perms mode, std::error_code& ec) noexcept;
// The same for the entry `name` (a single name) of the folder open at `parent` (any descriptor of
// it, O_PATH included), for a caller that judged that folder through its descriptor. `shown` names
// the new folder as a path, for messages and for the fault point "folder.create".
unique_fd make_folder_with_mode_at(int parent, const std::string& name, const path& shown, perms mode,
                                   std::error_code& ec) noexcept;

// Creates `folder` and whichever of its parents are missing, each with exactly `mode`; folders
// that exist already (a link to a folder counts) keep theirs. True when `folder` is a folder now.
bool create_directories_with_mode(const path& folder, perms mode, std::error_code& ec) noexcept;
// The same; a failure throws filesystem_error ("create_directories_with_mode: <reason> [<folder>]").
void create_directories_with_mode(const path& folder, perms mode);

}  // namespace norv::filesystem
