#pragma once
// Small file functions over UTF-8 path text that never throw for a missing or unreadable file.
// They keep no state; any thread may call them.

#include <cstdint>
#include <string>
#include <vector>

namespace norv::util::platform {

// The whole file as bytes, unchanged; empty when the file is missing, cannot be opened or cannot
// be read completely (an empty file gives empty text too).
std::string read_file_content(const std::string& path);

// What lies below `root`, in walk order: everything with an empty extension, else only entries
// whose extension equals `extension` (with its dot, case-sensitive). A file or link given as the
// root is listed itself (when it matches); nothing below a link is walked. A missing root gives
// an empty list; a file-system error during the walk throws norv::filesystem::filesystem_error.
std::vector<std::string> get_files_by_extension(const std::string& root, const std::string& extension);

// Bytes the caller may still write on the volume of `path`; -1 when the query fails. The fault
// point "fs.free_space" (standins/faults.h) gives a test's figure instead, or a failure.
std::int64_t available_disk_space(const std::string& path);

// Whether the object at `path` is writable (a missing one counts as writable).
bool is_path_writable(const std::string& path);

}  // namespace norv::util::platform
