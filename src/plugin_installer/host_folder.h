#pragma once
// The host folders the plug-in installer copies plug-ins into and removes them from (the CEP
// extensions folder, the Lightroom Classic Modules folders, the Illustrator Plug-ins folders),
// opened for the copy, its commit, the settle of a commit a killed run began, the clean-up of
// staging folders, the copy of a plug-in file and the removals of an uninstall.
//
// Every user's host applications load what lies there, and the installer runs as root. An account
// that can take a name in a host folder could exchange a staging folder with one of its own
// (renameat2 with RENAME_EXCHANGE) and have root copy, move or remove through links it planted
// there. So a host folder is used only when no account but root can change it, nor any folder above
// it, as the root-only walk judges (root_only_walk.h) without its allowance for sticky folders: in
// a sticky folder that others may write, another account may take any name that is free. The
// folder is judged once, and everything afterwards goes through the descriptor the walk handed
// back, never through its path.
//
// Stateless; any thread.

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/filesystem/path.h"
#include "foundation/filesystem/unique_fd.h"

namespace copy_into_place {

// The entry `name` (a single name) of `folder` as a path, for messages and the fault points.
inline norv::filesystem::path EntryPath(const norv::filesystem::path& folder, const std::string& name) {
  return folder / norv::filesystem::path(std::filesystem::path(name));
}

// What to do when the host folder, or folders above it, are not there.
enum class WhenMissing {
  kLeave,  // nothing is made: the folder is reported missing
  kMake,   // the missing folders are made (0755, whatever the umask) below the nearest one there
  // Nothing is made, but the nearest folder that is there is judged as kMake judges it before it
  // makes the rest in it, and so is whatever holds the first missing name (a link that leads
  // nowhere, which kMake meets there and refuses): the folder is reported missing only when an
  // install could make it (a make that would fail afterwards, a full disk, is not foreseen), else
  // refused. A query's look, which leaves no folder behind for a host application that is not there.
  kJudge,
};

// A host folder, open, or why it is not.
struct HostFolder {
  norv::filesystem::unique_fd fd;  // open for reading, when it may be used
  bool missing = false;            // kLeave or kJudge: nothing stands at the path (kJudge: it may be made)
  std::string refusal;             // when it may not be used: which folder, and why ("... is a link")
  std::error_code error;           // the error to report when `fd` is not valid and not `missing`

  // Why the folder may not be used, for messages: the refusal, "not there", or the error's text.
  std::string Why() const;
};

// Opens the host folder `folder` (a plain absolute path): judged, with every folder above it, by
// the root-only walk that refuses sticky folders others may write. With WhenMissing::kMake the
// nearest folder that is there is judged so, the missing ones are made through its descriptor, and
// one that another process made meanwhile is judged as it is opened; with WhenMissing::kJudge the
// same judgements are made, and nothing. Nothing is made when the folder, or the one that would
// hold it, is refused.
HostFolder OpenHostFolder(const norv::filesystem::path& folder, WhenMissing missing);

// What an uninstall removes from a host folder.
enum class Entry : bool {
  kFile,  // a file, a link or an empty folder, as a file's deletion takes them, and the temporary
          // copies that killed copies of the file left (RemoveLeftoverFileCopies)
  kTree,  // a plug-in folder with everything in it, whole (RemoveFolderWhole)
};

// What became of a removal from a host folder.
struct HostRemoval {
  std::error_code error;  // cleared when nothing stands at the name afterwards and nothing is left
  std::string why;        // when `error` is set: the host folder's refusal, or the failure
  // Whether nothing stands at the name afterwards: also after a failure, when a folder was set
  // aside under its private name and only its removal there stopped (a later run finishes it).
  bool name_free = false;
  // Whether the host folder was refused (another account can change it): nothing there was looked
  // at or removed, and nothing there counts as the installer's own (plugin_presence.h).
  bool refused = false;
};

// Removes the entry `name` (a single name) of the host folder `folder`, only when the folder is
// there and passes OpenHostFolder, through the descriptor it hands back: a link at the name is
// removed as a link, and a folder is set aside under a private name and removed there, element by
// element, each opened through the one above it, never through a link (folder_removal.h), so that
// the name holds the whole plug-in or nothing. A host folder that is not there holds nothing to
// remove; one that is refused, nothing is removed from.
HostRemoval RemoveFromHostFolder(const norv::filesystem::path& folder, const std::string& name, Entry what);

}  // namespace copy_into_place
