#pragma once
// The part of norv::filesystem::rename that a plain rename cannot do: a move to another volume,
// by copying and then deleting.
//
// Crash-safe: the copy is made under a temporary name beside the target, every file and folder
// of it flushed to disk, then put in place with one rename; only then is the source removed. A
// failure before that removes the partial copy and leaves the source as it was. Files keep their
// content, mode and times, links stay links (their text unchanged); other kinds of object
// (devices, pipes, sockets) are not moved. The target rules of rename hold: an existing file is
// replaced, a folder replaces only an empty folder.
//
// Any thread may call it; races with other processes on the same paths are the file system's.

#include <filesystem>
#include <system_error>

namespace norv::filesystem::detail {

// Moves `from` to `to`, which lie on different volumes; a cleared code on success.
std::error_code move_across_volumes(const std::filesystem::path& from,
                                    const std::filesystem::path& to) noexcept;

}  // namespace norv::filesystem::detail
