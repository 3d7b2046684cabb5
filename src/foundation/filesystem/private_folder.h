#pragma once
// A folder that only the current user can reach, for files written in a folder that others may
// write to as well (a temporary folder): log files, above all.
//
// Any thread may call it; races with other processes on the same path are the file system's.

#include <string>
#include <system_error>

#include "foundation/filesystem/path.h"

namespace norv::filesystem {

// Makes `folder` owner-only: creates it with mode 0700 when it is missing (its parent must
// exist), narrows an own folder with wider access to 0700, and refuses (permission_denied) a
// link in its place or a folder that another user owns, since whoever planted it could read or
// redirect what is written there. True when the folder is ready.
bool make_private_folder(const path& folder, std::error_code& ec) noexcept;

// A new, empty file with a random name in `folder`, created exclusively (never through a link)
// with mode 0600; its path. Throws filesystem_error "create_private_file" when none can be made.
path create_private_file(const path& folder);

// Creates `folder` and whichever of its parents are missing, each with exactly mode 0700 whatever
// the umask (see create_directories_with_mode); folders that exist already stay as they are. True
// when the folder is there.
bool create_private_directories(const path& folder, std::error_code& ec) noexcept;

// Writes `bytes` as the whole file `target`, readable by the current user alone: into a new file
// beside it (created exclusively with mode 0600, never through a link), flushed to the disk, then
// renamed over it, and the folder flushed after. A file at `target` is replaced whole, and a link
// there is replaced itself, never followed: what it points to stays as it was. Missing parent
// folders are created private (0700). On failure `target` is untouched, nothing is left beside it
// and `ec` tells why; only a failed flush of the folder, once the file is in place, reports a
// failure with the new content under `target`. The fault points "fs.write" and "fs.sync" (both on
// `target`; "fs.sync" also on the folder) and "file.rename" apply.
bool write_private_file(const path& target, const std::string& bytes, std::error_code& ec) noexcept;

}  // namespace norv::filesystem
