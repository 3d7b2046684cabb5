#pragma once
// Where a file entry of a depot's manifest puts its files, and whether root may write there.
//
// An entry's destination, once expanded, names its install folder: the destination itself, or the
// destination's folder when the destination names the target file (it has an extension other than
// ".app"). Root copies the files there and makes the folders on the way, and the record lists what
// it put there, by path, for the uninstaller to remove later. So the install folder must be one
// that root alone can change, for as long as the record lasts: every folder from "/" down to it
// that is there passes the root-only walk (platform_security/root_only_walk.h) as a folder of
// something kept for later (sticky_folders::refuse), and where folders are still to be made, the
// nearest folder above them that is there passes as such a folder. A folder of root's in a sticky
// folder that everyone may write passes only while it exists: once /tmp is emptied, anyone may
// make it again, and the uninstaller would remove what is recorded there from another account's
// folder.
//
// The destination is judged, written, recorded and taken back in one spelling: the expansion's
// text with the "." and ".." elements of the manifest's own text resolved by text (a caller's
// text that brings in a ".." element is refused before, caller_paths.h).
//
// Stateless; any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installer/path_expansion.h"
#include "standins/unique_fd.h"

namespace norv::installer {

// Whether the entry's `destination` (as the manifest writes it) can be expanded: its last
// placeholder, if any, has a text in `tags`. An entry whose destination cannot is skipped.
bool destination_resolves(const std::string& destination, const tag_map& tags);

// The destination in the spelling files are written and recorded under: `expanded` with "." and
// ".." resolved by text and without a final separator.
std::filesystem::path destination_path(const std::string& expanded);

// Whether `destination` names the target file itself rather than a folder to put the files under.
bool names_target_file(const std::filesystem::path& destination);

// The install folder of an entry whose destination is `destination` (destination_path).
std::filesystem::path install_folder_of(const std::filesystem::path& destination);

// An install folder as the walk judged it.
struct judged_install_folder {
  // When it passed: an O_PATH descriptor of the deepest of its folders that is there, which the
  // walk judged (shared: what an install makes below it is taken back through it), that folder's
  // path (a leading part of the install folder's), and the names of the folders still to make
  // below it, top first.
  std::shared_ptr<const standins::unique_fd> base;
  std::filesystem::path base_path;
  std::vector<std::string> to_make;
  // When it was refused: the folder (or link) on the way that failed, and why ("a sticky folder
  // other accounts may write").
  std::filesystem::path refused;
  const char* reason = nullptr;

  bool passed() const { return reason == nullptr; }
  // Why it was refused, naming `folder` (refused_folder_sentence).
  std::string refusal(const std::filesystem::path& folder) const;
};

// Why `folder` may not take root's files, when `at` (the folder itself, or a folder or link on
// its way) is refused for `reason`: "'/tmp/x' is reached through '/tmp', which is ...", or
// "'/x' is ...".
std::string refused_folder_sentence(const std::filesystem::path& folder, const std::filesystem::path& at,
                                    const char* reason);

// Walks `folder` (an install folder) from "/" and judges it as above.
judged_install_folder judge_install_folder(const std::filesystem::path& folder);

}  // namespace norv::installer
