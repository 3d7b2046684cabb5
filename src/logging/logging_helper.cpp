/*
 * Gathers log folders into one ZIP archive, copies log files and deletes files or folder contents.
 * Archiving reads whole files into an in-memory writer and touches the target path once, at the
 * end. The folder operations walk one level and pass each chosen entry to the single-item
 * operation, which logs its own failure so that the walk can go on. Removal asks whether a path is
 * a link before treating it as a file or folder.
 */
#include "logging/logging_helper.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "foundation/filesystem/directory_iterator.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "foundation/strings/string_utils.h"
#include "logging/log.h"
#include "logging/zip/zip_writer.h"

namespace norv::logging {
namespace {

namespace fs = norv::filesystem;

// A symbolic link counts as present even when it dangles.
bool ExistsOrIsLink(const fs::path& p) { return LoggingHelper::IsLink(p) || fs::exists(p); }

// A regular file in its own right: a link to a file elsewhere is not taken.
bool IsPlainRegularFile(const fs::directory_entry& entry) {
  // symlink_status describes the entry itself, not a link's target. On an error it returns a type
  // other than regular, so the entry is skipped instead of raising an exception.
  std::error_code ec;
  return entry.native().symlink_status(ec).type() == std::filesystem::file_type::regular;
}

}  // namespace

// Folder order matters, since an earlier folder wins a name clash. A file that cannot be added is
// logged and left out without making the result false.
bool LoggingHelper::ArchiveLogs(const std::vector<std::string>& folders, const std::string& archive_path) {
  norv::zip::ZipWriter writer;
  std::set<std::string> lower_case_names;
  for (const auto& folder_text : folders) {
    const fs::path folder(folder_text);
    // A path that is missing, not a folder or a link is passed over without failing the archive,
    // so callers may list folders that do not exist yet.
    if (!fs::exists(folder) || !fs::is_directory(folder) || IsLink(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!IsPlainRegularFile(entry)) continue;
      const auto content = fs::read_file(entry.path());
      // This comes before the name is recorded, so an empty or unreadable file does not block a
      // later file of the same name.
      if (!content || content->empty()) continue;
      // ZIP names use "/" between folder levels, as generic_string gives.
      const std::string name = entry.path().lexically_relative(folder).generic_string();
      // The lower-case form is just the key; the entry keeps its own spelling. After "app.log", a
      // later "APP.log" gives the same key, the insert fails and the file is skipped.
      if (!lower_case_names.insert(utils::string::ToLower(name)).second) continue;
      auto added = writer.AddFile(name, *content);
      if (!added)
        NORV_LOG_ERROR("Failed to add file '%s' to zip archive: %s", name.c_str(),
                       added.GetError().message.c_str());
    }
  }
  // Everything is still in memory here, so a failure leaves whatever stands at archive_path
  // untouched.
  auto archive = writer.Finalize();
  if (!archive) {
    NORV_LOG_ERROR("Failed to create zip archive: %s", archive.GetError().message.c_str());
    return false;
  }
  // The archive gathers the private log folders' content: it is made readable by this user
  // alone and put in place by a rename, so a link planted at its path is replaced, not followed.
  std::error_code ec;
  return fs::write_private_file(fs::path(archive_path), archive.Value(), ec);
}

void LoggingHelper::CopyFileTo(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // Without overwrite_existing, a destination that already exists would be an error.
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) NORV_LOG_ERROR("Failed to copy file! Error code: (%d) %s", ec.value(), ec.message().c_str());
}

void LoggingHelper::CopyFilesTo(const fs::path& source, const fs::path& destination) {
  if (!fs::exists(source) || !fs::is_directory(source)) {
    NORV_LOG_ERROR("Source directory %s does not exist or is not a directory", source.string().c_str());
    return;
  }
  // The destination is not created. Testing it once gives one message instead of a failure for
  // each file.
  if (!fs::exists(destination) || !fs::is_directory(destination)) {
    NORV_LOG_ERROR("Destination directory %s does not exist or is not a directory",
                   destination.string().c_str());
    return;
  }
  for (const auto& entry : fs::directory_iterator(source)) {
    if (IsPlainRegularFile(entry)) CopyFileTo(entry.path(), destination / entry.path().filename());
  }
}

void LoggingHelper::RemoveFSItem(const std::string& path_text) {
  const fs::path item(path_text);
  // A missing item is not an error and logs nothing.
  if (!ExistsOrIsLink(item)) return;
  std::error_code ec;
  if (IsLink(item)) {
    fs::remove(item, ec);  // the link only; its target stays
  } else {
    // remove_all handles a single file as well as a folder with content, which remove would
    // refuse.
    fs::remove_all(item, ec);
  }
  if (ec) NORV_LOG_WARN("Unable to remove file. Error description: '%s'", ec.message().c_str());
}

void LoggingHelper::ClearFolder(const std::string& folder_text, const std::string& keep) {
  const fs::path folder(folder_text);
  // This must precede the existence test, which a dangling link fails, or such a link would be
  // left behind.
  if (IsLink(folder)) {
    RemoveFSItem(folder_text);
    return;
  }
  if (!fs::exists(folder)) return;
  // Paths are collected first and removed after the walk, because deleting entries during a
  // directory iteration makes it unspecified what the iterator still returns.
  std::vector<std::string> items;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    // equivalent compares file identity, so `keep` may be spelled differently from the entry. It
    // follows links, so links are excluded first; otherwise a link to the kept file would survive.
    // A kept file inside a sub-folder is not matched here and goes with that sub-folder.
    if (!keep.empty() && !IsLink(entry.path()) &&
        std::filesystem::equivalent(entry.native().path(), keep, ec))
      continue;
    items.push_back(entry.path().string());
  }
  for (const auto& item : items) RemoveFSItem(item);
}

bool LoggingHelper::IsLink(const fs::path& p) { return fs::is_reparse_point(p) || fs::is_symlink(p); }

// When the list goes to ArchiveLogs, this order lets files from `folders` win name clashes against
// the extras.
std::vector<std::string> LoggingHelper::MakeFolderList(const std::vector<fs::path>& folders,
                                                       const std::vector<std::string>& extra_folders) {
  std::vector<std::string> list;
  for (const auto& folder : folders) list.push_back(folder.string());
  list.insert(list.end(), extra_folders.begin(), extra_folders.end());
  return list;
}

}  // namespace norv::logging
