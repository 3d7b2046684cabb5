#pragma once
// A move that refuses links and targets outside a root folder.
//
// rename_within_root moves `source` to `target` through a handle opened on the source itself,
// after checking that no path is empty, that neither the root nor the source is a symbolic link,
// and that the target (made weakly canonical) lies inside the canonical root. The root stays
// open until the move is done. An existing target is kept (the move fails with "Rename failed")
// unless `replace_existing` is set, in which case it is replaced in one step.
//
// Every refusal and failure throws norv::filesystem::filesystem_error: "Paths cannot be empty",
// "Cannot open root path", "Failed to get file information", "Rejected: symlink/junction root
// path", "Cannot open source", "Rejected: symlink/junction", "Out of root path", "Rename failed".
// Windows errors come in standins::windows_category(). Any thread may call it.

#include "foundation/filesystem/path.h"

namespace norv::util::platform {

void rename_within_root(const norv::filesystem::path& source, const norv::filesystem::path& target,
                        const norv::filesystem::path& root, bool replace_existing = false);

}  // namespace norv::util::platform
