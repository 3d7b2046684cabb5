#pragma once
// LoggingHelper: the file operations of the logging package: packing log folders into one ZIP
// archive, copying files, removing files, links and folders safely, emptying a folder.
//
// Stateless; every operation may be called from any thread and holds no lock of its own (the
// controller calls them under its lock). Ordinary failures are logged, never thrown; the
// existence and walk tests of the file-system layer may raise norv::filesystem::filesystem_error
// for errors other than a missing entry, which passes to the caller. Links are never followed
// into: a link is removed as itself, and a linked folder is neither archived nor emptied.

#include <string>
#include <vector>

#include "foundation/filesystem/path.h"

namespace norv::logging {

class LoggingHelper {
 public:
  // Writes a ZIP archive of the non-empty regular files under `folders` to `archive_path`. Entry
  // names are paths relative to their folder with "/" between levels; of names equal regardless of
  // letter case the first found is kept. The archive is written readable by this user alone (0600),
  // into a new file beside `archive_path` that is then renamed over it: a link at that path is
  // replaced, never written through. True when the archive was written.
  static bool ArchiveLogs(const std::vector<std::string>& folders, const std::string& archive_path);
  // Copies one file, replacing the destination.
  static void CopyFileTo(const norv::filesystem::path& source, const norv::filesystem::path& destination);
  // Copies the regular files directly inside `source` (not those of sub-folders) into `destination`.
  static void CopyFilesTo(const norv::filesystem::path& source, const norv::filesystem::path& destination);
  // Removes a file or folder tree; a link is removed itself, not what it points to.
  static void RemoveFSItem(const std::string& path);
  // Removes everything inside a folder; the folder stays. A linked folder loses only the link.
  // An entry that is the file `keep` (a log file still being written) stays too.
  static void ClearFolder(const std::string& folder, const std::string& keep = {});
  // Whether `path` is a symbolic link (the platform's reparse point), dangling or not.
  static bool IsLink(const norv::filesystem::path& path);
  // The texts of `folders` followed by `extra_folders`.
  static std::vector<std::string> MakeFolderList(const std::vector<norv::filesystem::path>& folders,
                                                 const std::vector<std::string>& extra_folders);
};

}  // namespace norv::logging
