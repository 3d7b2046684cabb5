#pragma once
// Folders and files of a laid-out machine (a system root, the product's payload, the host
// applications' folders) made with the modes the product's set-up gives them, whatever umask the
// process that lays them out runs under. The set-up of the original platform sets an explicit
// access list on what it makes; here the modes stand for it. Under umask 0002, the usual umask of
// an account with a group of its own, a folder made with the umask's mode would be writable by its
// group, and the plug-in installer's payload check rightly refuses everything below such a folder.
//
// No state; any thread, but the result is only as good as what other processes do meanwhile.
// Failures throw std::filesystem::filesystem_error.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace standins::layout {

inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kProgramMode = 0755;

// Creates `folder` and each missing folder above it with exactly `mode`; folders that exist are
// left as they are. True when it created `folder` itself. Each folder is made owner-only, then
// opened without following links and given its mode through that descriptor; when what stands at
// the name is then not the folder made (a link, a file, another account's folder), it is left
// alone and the call throws (permission denied). A name it found free and then finds taken as it
// makes it (another process made something there in between) is used only when what stands there
// is a folder of root or of this account that no other account may write (a sticky one passes, as
// /tmp does: root_only_objects.h), never a link; otherwise the call throws (permission denied) and
// makes nothing in it. A missing system root is made by root::ensure_made alone: callers that make
// folders in the root have it made first.
bool create_folders(const std::filesystem::path& folder, mode_t mode = kFolderMode);

// Writes `content` as the whole of `file`, its missing folders created as create_folders does. A
// new file gets exactly `mode`; a file that is there (or that a link there leads to) is
// overwritten and keeps its own mode.
void write_file(const std::filesystem::path& file, std::string_view content, mode_t mode = kFileMode);

}  // namespace standins::layout
