#pragma once
// The walk from "/" down to a file or folder that code running as root is about to use, with every
// folder on the way held to the rule of root_only_objects.h. Each element is opened through the
// descriptor of the folder above it and never by path, so what the walk hands back is the very
// object it judged, whatever happens to the path text afterwards.
//
// Links on the way are followed only when nobody but root can change them: the link is owned by
// root or this process's own account, and the folder it lies in passed as a folder on the way
// (no other account may rename or remove it, and a link's target itself cannot be rewritten). Its
// target is then walked the same way: an absolute target from "/", a relative one from the folder
// of the link, ".." inside a target going back up the folders already walked. At most
// kMaxLinksFollowed links are followed in one walk, as the kernel allows. Any other link refuses
// the walk, with a reason that names it.
//
// A link's text is a path only where the kernel follows it as one. The links of a process file
// system (/proc/<pid>/fd/N, /proc/<pid>/cwd, /proc/self/...) are not: readlink gives a text
// ("/memfd:x (deleted)", "pipe:[7]") while an open reaches the object itself, and "self" is
// whichever process opens it later. So:
//   - a walk that enters a process file system is refused ("on a process file system"), judged on
//     each opened object with fstatfs, not on its spelling (/dev/fd and /dev/stdin lead there);
//   - each link followed is also opened by the kernel, following it, and the walk of its target
//     text must end at that very object (same device and inode), or at nothing where the kernel
//     reached nothing; otherwise the link is refused ("a link whose target is not a path"),
//     whatever its file system. A link whose text names nothing, while an open of it reaches
//     something, is such a link.
//
// What root records to open again later by its path (sticky_folders::refuse) may not rest on a
// sticky folder that others may write (root_only_objects.h), with one allowance: a sticky folder
// above the system root (a root in /tmp) passes on the way down to the root, spelt as the root
// is, and nowhere else. Everything of the machine lies below the root, and every process judges
// the root itself as it starts, so a root that another account makes again once /tmp is emptied
// is refused before anything recorded below it is used.
//
// The path handed in must be absolute and plain (no "." or ".." elements): a caller's text that
// climbs would be judged along another way than the one a program later takes.
//
// Stateless; any thread.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "standins/root_only_objects.h"
#include "standins/unique_fd.h"

namespace standins::root_only {

// As many links as the kernel follows in one path lookup (MAXSYMLINKS).
inline constexpr int kMaxLinksFollowed = 40;

// What to do when a part of the path is not there.
enum class when_missing {
  refuse,          // the walk is refused ("unreadable")
  stop_at_parent,  // the walk ends at the nearest folder above the missing part
};

// The end of a walk.
struct walked_path {
  // When the walk passed: an O_PATH descriptor of the object the path names (never a link), or,
  // when `missing`, of the nearest folder above the part that is not there. Every folder above
  // it passed as a folder on the way; the object itself is the caller's to judge (with `info`).
  standins::unique_fd object;
  struct stat info {};
  bool missing = false;
  // When `missing`: the name that is not there, in the folder `object`, when it is an element of
  // the path's own text (links before it resolved); empty when it lies in a link's target, where
  // the kernel would not make it either.
  std::string missing_name;
  // The folder that holds `object` (O_PATH) and the object's name in it, for opening the object
  // for reading through them; invalid and empty for "/" and when `missing`.
  standins::unique_fd folder;
  std::string name;
  // The object's path as walked, links resolved: for messages.
  std::filesystem::path reached;
  // When the walk was refused: the path (as walked) that failed, and why.
  std::filesystem::path refused;
  const char* reason = nullptr;

  bool passed() const { return reason == nullptr; }
};

// Walks `path` from "/" as above; `sticky` says whether a sticky folder others may write passes
// as a folder on the way (root_only_objects.h).
walked_path walk_from_top(const std::filesystem::path& path, when_missing missing,
                          sticky_folders sticky = sticky_folders::pass);

// A folder opened by open_folder, or the reason it was not.
struct opened_folder {
  standins::unique_fd fd;         // an O_PATH descriptor of the folder: a base for openat, fstat
  std::filesystem::path refused;  // when fd is not valid: the folder that failed the check
  const char* reason = nullptr;   // and why
};

// Walks to `folder` (which must be there) and checks it too as a folder on the way: a base from
// which the caller opens entries by name.
opened_folder open_folder(const std::filesystem::path& folder, sticky_folders sticky = sticky_folders::pass);

}  // namespace standins::root_only
