#pragma once
// The name "/dev/fd/<n>" of this process's open descriptor n, for code that hands a file on by
// path while it holds the file open (a file that passed a check on the file as opened, say), so
// that what is used is the file that was checked, whatever its own path names by then.
//
// Opening that name opens the file the descriptor names; on Linux the name leads there through
// /proc, which a container or a mount namespace may lack. The file copy of norv::filesystem
// (copy_file, copy_whole_file.h) therefore reads a source of that form through the descriptor
// itself, as a shell treats /dev/fd/<n> in its redirections, and needs no /proc for it.
//
// No state; any thread.

#include <filesystem>
#include <optional>

namespace norv::filesystem {

std::filesystem::path descriptor_path(int fd);

// The descriptor that `p` names when it is of the form above (decimal digits only, no sign, within
// the range of int); nothing for any other path.
std::optional<int> descriptor_named_by(const std::filesystem::path& p) noexcept;

}  // namespace norv::filesystem
