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
// Root writes only into folders that root alone can change (file_destination.h): each entry's
// install folder is walked from "/" and judged, and every folder below it is opened from the one
// above through its descriptor, without following a link, and judged the same way; folders are
// made there and files copied there through those descriptors. So what is written, recorded and
// later taken back is where the judged folders lead, whatever another process does to the path
// meanwhile. An entry whose install folder is refused installs nothing; a file under a folder that
// is refused is left out; either fails the install.
//
// A copied file is root's and never takes a group or other write bit (nor a set-ID bit) from the
// depot: it appears as 0755 when the depot's file could be run, else as 0644, whatever the depot
// file's mode and the umask. So what a command, a service or regsvr32 is later handed is a file
// only root can change, as the review before the first step judged the path that was not there
// yet.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "installer/caller_paths.h"
#include "installer/depot_paths.h"
#include "installer/file_destination.h"
#include "installer/install_entry_review.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "platform/file_functions.h"
#include "platform/paths/paths.h"
#include "platform_security/root_only_objects.h"

namespace norv::installer {
namespace {

namespace stdfs = std::filesystem;
namespace root_only = norv::util::platform::root_only;
using FileEntry = norv::protocol::installer::Installer::File;

// Folders made for installed files: every user's programs enter them, root alone writes them.
constexpr auto kFolderMode = static_cast<filesystem::perms>(0755);

// The permission bits a file copied from a depot file with `depot_mode` gets.
filesystem::perms installed_mode(std::filesystem::perms depot_mode) {
  constexpr auto any_exec = std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                            std::filesystem::perms::others_exec;
  return static_cast<filesystem::perms>((depot_mode & any_exec) != std::filesystem::perms::none ? 0755
                                                                                                : 0644);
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

// Adds the owner's write bit to the regular file `name` of the folder open at `folder` (on Windows:
// clears its read-only attribute); a link there is left alone.
void make_owner_writable(int folder, const std::string& name) {
  const standins::unique_fd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  ::fchmod(file.get(), (info.st_mode & 07777) | S_IWUSR);
}

[[noreturn]] void throw_folder_error(const stdfs::path& folder, std::error_code error) {
  const std::filesystem::filesystem_error standard("create_directories_with_mode", folder, error);
  throw filesystem::filesystem_error(standard.what(), filesystem::path(folder), error);
}

// A folder that files of an entry go into, open, with the way to it from the judged folder.
struct target_folder {
  stdfs::path path;
  std::shared_ptr<const standins::unique_fd> fd;  // empty when it is refused
  std::shared_ptr<const made_on_disk::place> place;
  // When it cannot take files: the folder on the way that another account can change, and why.
  stdfs::path refused;
  const char* reason = nullptr;
};

// The folders of one entry's install folder and below it, opened (and made where missing) from
// the folder the walk judged, each through the descriptor of the one above it.
class entry_folders {
 public:
  entry_folders(judged_install_folder judged, stdfs::path install_folder, bool track_folders,
                installation_record& record, made_on_disk& made)
      : judged_(std::move(judged)),
        install_folder_(std::move(install_folder)),
        track_folders_(track_folders),
        record_(record),
        made_(made) {}

  // The folder `folder` (the install folder or one below it), made where missing (with 0755,
  // recorded unless folder tracking is off); `recorded` tells whether a folder was recorded.
  // Throws filesystem_error when a folder cannot be made, or when something other than a folder
  // or a link stands in the way of one.
  const target_folder& open(const stdfs::path& folder, bool& recorded) {
    recorded = false;
    if (last_.fd && last_.path == folder) return last_;  // the files of one folder come together
    std::vector<std::string> names = judged_.to_make;
    for (const stdfs::path& element : folder.lexically_relative(install_folder_))
      if (element != ".") names.push_back(element.string());

    last_ = target_folder{};
    last_.path = folder;
    std::shared_ptr<const standins::unique_fd> at = judged_.base;
    std::vector<made_on_disk::entry> way;
    stdfs::path here = judged_.base_path;
    for (const std::string& name : names) {
      here /= name;
      standins::unique_fd next(::openat(at->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (!next.valid()) {
        if (errno != ENOENT) throw_folder_error(here, filesystem::last_errno());
        std::error_code error;
        next =
            filesystem::make_folder_with_mode_at(at->get(), name, filesystem::path(here), kFolderMode, error);
        if (!next.valid() || ::fstat(next.get(), &info) != 0)
          throw_folder_error(here, error ? error : filesystem::last_errno());
        made_.add_folder(std::make_shared<const made_on_disk::place>(made_on_disk::place{judged_.base, way}),
                         {name, info.st_dev, info.st_ino}, here.string());
        if (track_folders_) {
          record_.record_folder(here.string());
          recorded = true;
        }
      } else {
        if (::fstat(next.get(), &info) != 0) throw_folder_error(here, filesystem::last_errno());
        const char* reason = root_only::objection(info, root_only::object_kind::folder_on_path,
                                                  root_only::sticky_folders::refuse);
        // A file in the way is a folder that cannot be made; a link or another account's folder
        // is refused.
        if (reason != nullptr && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode))
          throw_folder_error(here, std::make_error_code(std::errc::not_a_directory));
        if (reason != nullptr) {
          last_.refused = here;
          last_.reason = reason;
          return last_;
        }
      }
      way.push_back({name, info.st_dev, info.st_ino});
      at = std::make_shared<const standins::unique_fd>(std::move(next));
    }
    last_.fd = std::move(at);
    last_.place =
        std::make_shared<const made_on_disk::place>(made_on_disk::place{judged_.base, std::move(way)});
    return last_;
  }

 private:
  const judged_install_folder judged_;
  const stdfs::path install_folder_;
  const bool track_folders_;
  installation_record& record_;
  made_on_disk& made_;
  target_folder last_;
};

}  // namespace

file_installation_result installer::_install_depot_files(const norv::protocol::updates::Depot& depot,
                                                         const norv::protocol::installer::Installer& section,
                                                         const install_tags& tags,
                                                         const std::vector<std::string>& file_groups) {
  file_installation_result result;
  const filesystem::path depot_folder(depot.local_folder());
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
    const stdfs::path destination =
        destination_path(expand_installer_path(entry.destination(), depot.local_folder(), tags.map));
    const stdfs::path install_folder = install_folder_of(destination);
    judged_install_folder judged = judge_install_folder(install_folder);
    if (!judged.passed()) {
      NORV_LOG_ERROR("Not installing %s: its destination %s\n", entry.source().c_str(),
                     judged.refusal(install_folder).c_str());
      result.destination_refused = true;
      continue;
    }
    const auto source_root = source_root_of(depot_folder, entry.source());
    if (!source_root) continue;
    const bool destination_is_file = names_target_file(destination);
    const bool track_folders = !entry.disable_folder_tracking();
    entry_folders folders(std::move(judged), install_folder, track_folders, installation_, result.made);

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
      const stdfs::path target =
          destination_is_file ? destination : destination / file.lexically_relative(depot_folder).native();
      const std::string target_text = target.string();
      NORV_LOG_INFO("Creating the directory tree required for: %s\n", target_text.c_str());
      bool folder_recorded = false;
      const target_folder& folder = folders.open(target.parent_path(), folder_recorded);
      if (!folder.fd) {
        NORV_LOG_ERROR("Not installing %s: its folder %s\n", listed.c_str(),
                       refused_folder_sentence(folder.path, folder.refused, folder.reason).c_str());
        result.destination_refused = true;
        continue;
      }

      NORV_LOG_INFO("Copying %s => %s\n", listed.c_str(), target_text.c_str());
      // A regular file, which never replaces an existing target.
      const std::string name = target.filename().string();
      const std::error_code copy_error = filesystem::copy_file_at(
          file, folder.fd->get(), name, filesystem::path(target), installed_mode(kind.permissions()));
      if (copy_error) NORV_LOG_ERROR("Copy error %s", copy_error.message().c_str());
      // A fresh copy is writable by its owner already; a target that was there is made so.
      if (copy_error) make_owner_writable(folder.fd->get(), name);
      struct stat copied {};
      if (!copy_error && ::fstatat(folder.fd->get(), name.c_str(), &copied, AT_SYMLINK_NOFOLLOW) == 0)
        result.made.add_file(folder.place, {name, copied.st_dev, copied.st_ino}, target_text);
      // A target that was neither copied nor already there is not ours to record (or remove).
      if (copy_error && copy_error != std::errc::file_exists) continue;
      installation_.record_file(target_text, entry.register_library());
      if (entry.register_library()) result.library_targets.push_back(target_text);
      if (!folder_recorded && track_folders) installation_.record_folder(target.parent_path().string());
    }

    if (entry.source() == norv::paths::shared_support_folder_name()) {
      result.shared_support_folders.push_back(
          {(destination / stdfs::path(entry.source())).string(), destination.string()});
    }
  }
  return result;
}

}  // namespace norv::installer
