// installer::_install_depot_files: copies the file entries of a depot's installer section from
// the depot folder to their install folders, creates the folders on the way and records files and
// folders in the installation record so that an uninstall can remove them.
//
// An entry's source stays inside the depot folder: an absolute source or a ".." element is refused,
// the source root's canonical form must lie in the depot folder's, and links inside the depot are
// neither followed nor copied. A destination that took a caller's text may hold no ".." element
// once expanded (caller_paths.h). An existing target is never replaced. A target is recorded only
// when it was copied or was already there.
//
// A copied file is root's and never takes a group or other write bit (nor a set-ID bit) from the
// depot: it appears as 0755 when the depot's file could be run, else as 0644, whatever the depot
// file's mode and the umask. So what a command, a service or regsvr32 is later handed is a file
// only root can change, as the review before the first step judged the path that was not there
// yet.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "installer/caller_paths.h"
#include "installer/depot_paths.h"
#include "installer/install_entry_review.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "platform/file_functions.h"
#include "platform/paths/paths.h"
#include "platform/platform_utils.h"

namespace norv::installer {
namespace {

using FileEntry = norv::protocol::installer::Installer::File;

constexpr int kWritableMode = 0x80;  // clears the read-only attribute

// The permission bits a file copied from a depot file with `depot_mode` gets.
filesystem::perms installed_mode(std::filesystem::perms depot_mode) {
  constexpr auto any_exec = std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                            std::filesystem::perms::others_exec;
  return static_cast<filesystem::perms>((depot_mode & any_exec) != std::filesystem::perms::none ? 0755
                                                                                                : 0644);
}

// The last placeholder of a destination: from the last "{" that a "}" follows up to the last "}".
// A destination with a line break holds none (the manifest format's pattern stops at line ends).
std::optional<std::string> last_placeholder(const std::string& destination) {
  if (destination.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  const auto close = destination.rfind('}');
  if (close == std::string::npos) return std::nullopt;
  const auto open = destination.rfind('{', close);
  if (open == std::string::npos) return std::nullopt;
  return destination.substr(open, close - open + 1);
}

// Whether the entry's destination can be expanded: its last placeholder, if any, has a text.
bool destination_resolves(const std::string& destination, const tag_map& tags) {
  const auto placeholder = last_placeholder(destination);
  if (!placeholder) return true;
  const auto found = tags.find(*placeholder);
  return found != tags.end() && !found->second.empty();
}

// The entry's source inside the depot folder; nothing (logged) for a source that leaves it. A
// source root that does not exist is no refusal: it gives no files.
std::optional<filesystem::path> source_root_of(const filesystem::path& depot_folder,
                                               const std::string& source) {
  const auto relative = depot_relative_path(source);
  if (!relative) {
    NORV_LOG_ERROR("Refusing a depot path that leaves the depot folder: %s\n", source.c_str());
    return std::nullopt;
  }
  const filesystem::path root = depot_folder / *relative;
  if (filesystem::is_symlink(root)) {
    NORV_LOG_ERROR("Refusing a link in the depot folder: %s\n", root.string().c_str());
    return std::nullopt;
  }
  if (!filesystem::exists(root)) return root;
  if (!lies_within(filesystem::canonical(depot_folder), filesystem::canonical(root))) {
    NORV_LOG_ERROR("Refusing a depot path that leaves the depot folder: %s\n", source.c_str());
    return std::nullopt;
  }
  return root;
}

// Creates the missing folders of `target`'s parent path one by one, adds them to `made` and records
// them (unless `track` is off). True when a folder was recorded. Folders already checked by this
// install are not asked again.
bool create_target_folders(const filesystem::path& target, bool track, installation_record& record,
                           std::unordered_set<std::string>& known_folders, std::vector<std::string>& made) {
  bool created = false;
  filesystem::path folder;
  for (const filesystem::path& element : target.parent_path()) {
    folder /= element;
    const std::string text = folder.string();
    if (known_folders.count(text) > 0) continue;
    std::error_code error;
    const bool there = filesystem::exists(folder, error);
    if (error) {
      NORV_LOG_WARN("Path exist check failed. Error code: (%d) %s\n", error.value(), error.message().c_str());
      continue;
    }
    if (!there) {
      // 0755 from the start, whatever the umask: a folder open to others for a moment could take
      // in their files next to the installed ones.
      filesystem::create_directories_with_mode(folder, static_cast<filesystem::perms>(0755));
      made.push_back(text);
      if (track) {
        record.record_folder(text);
        created = true;
      }
    }
    known_folders.insert(text);
  }
  return created;
}

}  // namespace

file_installation_result installer::_install_depot_files(const norv::protocol::updates::Depot& depot,
                                                         const norv::protocol::installer::Installer& section,
                                                         const install_tags& tags,
                                                         const std::vector<std::string>& file_groups) {
  file_installation_result result;
  const filesystem::path depot_folder(depot.local_folder());
  std::unordered_set<std::string> known_folders;
  for (const FileEntry& entry : section.files()) {
    if (entry.source().empty() || entry.destination().empty()) {
      NORV_LOG_ERROR("A file has no source and/or install destination\n");
      continue;
    }
    if (!file_entry_chosen(entry, file_groups)) continue;
    if (!entry.file_group().empty()) result.groups_seen.insert(entry.file_group());
    if (!destination_resolves(entry.destination(), tags.map)) continue;

    // Texts that each pass alone can form a ".." element together ("{name}.{ext}" with "." and
    // "\x"), which would put the files beside the folder the manifest names.
    if (const auto refused = refused_caller_destination(entry.destination(), depot.local_folder(), tags)) {
      NORV_LOG_ERROR("Not installing %s: its destination '%s' came through a caller's tag and %s\n",
                     entry.source().c_str(), refused->expanded.c_str(), refused->reason.c_str());
      result.destination_refused = true;
      continue;
    }
    const std::string destination_text =
        expand_installer_path(entry.destination(), depot.local_folder(), tags.map);
    const auto source_root = source_root_of(depot_folder, entry.source());
    if (!source_root) continue;
    const filesystem::path destination(destination_text);
    const bool destination_is_file =
        destination.has_extension() && destination.extension().string() != ".app";
    const bool track_folders = !entry.disable_folder_tracking();

    for (const std::string& listed :
         norv::util::platform::get_files_by_extension(source_root->string(), "")) {
      NORV_LOG_INFO("Checking... %s\n", listed.c_str());
      const filesystem::path file(listed);
      // One look at the entry itself, without following a link.
      const auto kind =
          filesystem::translated_call([&] { return std::filesystem::symlink_status(file.native()); });
      if (std::filesystem::is_symlink(kind)) {
        NORV_LOG_ERROR("Refusing a link in the depot folder: %s\n", listed.c_str());
        continue;
      }
      if (std::filesystem::is_directory(kind)) continue;  // empty folders of the depot are not created
      if (!std::filesystem::is_regular_file(kind)) {
        NORV_LOG_ERROR("Refusing what is not a file in the depot folder: %s\n", listed.c_str());
        continue;
      }
      NORV_LOG_INFO("Installing %s\n", listed.c_str());
      const filesystem::path target =
          destination_is_file ? destination : destination / file.lexically_relative(depot_folder);
      const std::string target_text = target.string();
      NORV_LOG_INFO("Creating the directory tree required for: %s\n", target_text.c_str());
      const bool folder_recorded =
          create_target_folders(target, track_folders, installation_, known_folders, result.made_folders);

      NORV_LOG_INFO("Copying %s => %s\n", listed.c_str(), target_text.c_str());
      // A regular file, which never replaces an existing target.
      std::error_code copy_error;
      filesystem::copy_file_with_mode(file, target, installed_mode(kind.permissions()), copy_error);
      if (copy_error) NORV_LOG_ERROR("Copy error %s", copy_error.message().c_str());
      // A fresh copy is writable by its owner already; a target that was there is made so.
      if (copy_error) norv::util::platform::change_mode(target_text, kWritableMode);
      if (!copy_error) result.made_files.push_back(target_text);
      // A target that was neither copied nor already there is not ours to record (or remove).
      if (copy_error && copy_error != std::errc::file_exists) continue;
      installation_.record_file(target_text, entry.register_library());
      if (entry.register_library()) result.library_targets.push_back(target_text);
      if (!folder_recorded && track_folders) installation_.record_folder(target.parent_path().string());
    }

    if (entry.source() == norv::paths::shared_support_folder_name()) {
      result.shared_support_folders.push_back(
          {(destination / filesystem::path(entry.source())).string(), destination.string()});
    }
  }
  return result;
}

}  // namespace norv::installer
