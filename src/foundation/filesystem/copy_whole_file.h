#pragma once
// The regular-file step of norv::filesystem::copy: the target appears whole or not at all.
//
// The data is written to an unnamed file in the target's folder (O_TMPFILE) and linked in under
// the target's name only once it is complete. A copy cut short (the process killed, the volume
// full, a read error) leaves nothing at the target, so a later copy, which never replaces an
// existing file, is not stopped by a truncated one. An existing target is never replaced: the
// result is then the file-exists error, as for the standard copy without options. The new file
// gets the source's permission bits. Where the file system has no unnamed files, or the unnamed
// file cannot be given a name (a caller without the capability that needs, on a system without
// /proc), the copy is written straight under its name and removed again when it fails.
//
// A source named "/dev/fd/<n>" (descriptor_path.h) is read through the caller's descriptor n
// itself, from the file's start, and the descriptor's offset is left as it was; so a copy of a
// file the caller holds open needs no /proc.
//
// The at-form writes the entry `to_name` (a single name) of the folder open at `to_folder`, for a
// caller that judged that folder through its descriptor: every step of the copy goes through it,
// so the copy lands in that very folder whatever its path names by then, and never through a link.
//
// Any thread may call it; races with other processes on the same paths are the file system's,
// except that a target made meanwhile is never overwritten.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace norv::filesystem::detail {

// Copies the regular file `from` to the new file `to`; a cleared code on success.
std::error_code copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// The same, the new file having the permission bits `mode` in place of the source's from the
// moment it appears under its name.
std::error_code copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                mode_t mode) noexcept;
// The same into the new entry `to_name` (a single name) of the folder open at `to_folder` (any
// descriptor of it, O_PATH included): the unnamed file is made in that folder and linked in under
// its name through the descriptor, whatever the folder's path names meanwhile. Without `mode`, the
// copy takes the source's permission bits.
std::error_code copy_whole_file_at(const std::filesystem::path& from, int to_folder,
                                   const std::string& to_name, std::optional<mode_t> mode) noexcept;

}  // namespace norv::filesystem::detail
