#pragma once
// Diagnostic files (process dumps, their archives) may hold secrets and are written at
// predictable names in a folder under the temporary folder. These helpers make such files
// private and never write through something planted at their name. Any thread.

#include <string>

namespace norv::util::platform {

// Removes a file or link at `path` that the current user owns, so that a new private file can be
// created there; leaves anything else (another user's object, a folder) in place.
void remove_stale_own_file(const std::string& path) noexcept;

// Creates `path` anew (never through a link, failing when the name is taken) with mode 0600,
// after remove_stale_own_file. The descriptor, or -1 with errno set.
int create_private_file(const std::string& path) noexcept;

}  // namespace norv::util::platform
