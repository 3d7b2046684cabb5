#pragma once
// The pieces of a write that must outlive a crash or a power cut: every byte handed to the file,
// the file's data flushed to the disk before it is renamed into place, and its folder flushed
// after, so that the new name lasts too. Without the first flush a power cut can leave an empty
// or short file under the final name; without the second, the old name (or none) may come back.
//
// Any thread may call them; a descriptor belongs to its caller.

#include <string_view>
#include <system_error>

#include "foundation/filesystem/path.h"

namespace norv::filesystem {

// Writes every byte to the open file `fd`, going on after interruptions and short writes; false
// (errno set) when the file takes no more.
bool write_all(int fd, std::string_view bytes) noexcept;

// Flushes what was written through `fd` (a file's data, or a folder's entries) to the disk. `name`
// is the path the caller writes as: the fault point "fs.sync" is matched on it. A cleared code on
// success.
std::error_code sync_to_disk(int fd, const path& name) noexcept;

// The same for the file or folder at `target`, opened for the purpose (never through a link).
std::error_code sync_to_disk(const path& target) noexcept;

// Flushes everything written to the file system that holds the open folder `fd` (syncfs): one
// flush for a whole tree of new files, where one per file would cost a disk cache flush each.
// `folder` names it: the fault point "fs.sync" is matched on it.
std::error_code sync_file_system_to_disk(int fd, const path& folder) noexcept;

}  // namespace norv::filesystem
