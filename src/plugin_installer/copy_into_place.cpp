#include "plugin_installer/copy_into_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/log.h"

namespace copy_into_place {
namespace {

namespace fs = std::filesystem;
using norv::filesystem::path;

// A dot keeps the staging folder out of the host applications' lists of plug-ins; 64 random bits
// keep it apart from every other run's.
constexpr const char* kStagingName = ".plugin-copy-%%%%%%%%%%%%%%%%";

// Whether anything, a dangling link included, stands at `name`; false with `error` set when that
// cannot be told.
bool Occupied(const path& name, std::error_code& error) {
  const fs::file_type type = fs::symlink_status(name.native(), error).type();
  if (type == fs::file_type::not_found) {
    error.clear();
    return false;
  }
  return !error;
}

// Writes everything in the folder `folder` to the disk. One flush of the folder's file system
// covers every file and folder of a copy at once, where one flush per file would cost a disk
// cache flush each: seconds for a payload of a thousand files.
std::error_code WriteFileSystemToDisk(const path& folder) {
  const norv::filesystem::unique_fd fd(::open(folder.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// Writes the file `file` (the copy's own, under a name nobody else uses) to the disk.
std::error_code WriteFileToDisk(const path& file) {
  const norv::filesystem::unique_fd fd(::open(file.native().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// Writes the folder `folder` itself (its entries' names) to the disk.
std::error_code WriteFolderToDisk(const path& folder) {
  const norv::filesystem::unique_fd fd(::open(folder.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

StagingFolder::StagingFolder(const path& host_folder, std::error_code& error) : host_(host_folder) {
  error.clear();
  if (host_.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  if (!norv::filesystem::create_directories(host_, error) && error) return;
  const path folder = host_ / norv::filesystem::unique_path(kStagingName);
  if (!fs::create_directory(folder.native(), error)) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return;
  }
  folder_ = folder;
  copy_ = folder_ / "copy";
  replaced_ = folder_ / "replaced";
  if (fs::create_directory(copy_.native(), error) && fs::create_directory(replaced_.native(), error)) return;
  if (!error) error = std::make_error_code(std::errc::file_exists);
}

StagingFolder::~StagingFolder() {
  if (folder_.empty()) return;
  if (keep_) {
    NORV_LOG_ERROR("StagingFolder: %s is kept: it holds what could not be put back\n",
                   folder_.string().c_str());
    return;
  }
  std::error_code error;
  norv::filesystem::remove_all(folder_, error);
  if (error)
    NORV_LOG_ERROR("StagingFolder: could not remove %s: %s\n", folder_.string().c_str(),
                   error.message().c_str());
}

std::error_code StagingFolder::Commit() {
  std::error_code error;
  std::vector<path> names;
  for (fs::directory_iterator entry(copy_.native(), error), end; !error && entry != end;
       entry.increment(error))
    names.emplace_back(entry->path().filename());
  if (error) return error;
  std::sort(names.begin(), names.end(), [](const path& a, const path& b) { return a.native() < b.native(); });
  // The copy is on the disk before any of it takes a name the host applications look at.
  if ((error = WriteFileSystemToDisk(copy_))) return error;

  std::vector<Placed> placed;
  for (const path& name : names) {
    const path target = host_ / name;
    const bool present = Occupied(target, error);
    if (error) break;
    if (present) {
      norv::filesystem::rename(target, replaced_ / name, error);
      if (error) break;
    }
    norv::filesystem::rename(copy_ / name, target, error);
    if (!error) {
      placed.push_back({name, present});
      continue;
    }
    if (present) Restore(name);
    break;
  }
  if (!error) error = WriteFolderToDisk(host_);
  if (error) Undo(placed);
  return error;
}

void StagingFolder::Undo(const std::vector<Placed>& placed) {
  for (auto entry = placed.rbegin(); entry != placed.rend(); ++entry) {
    const path target = host_ / entry->name;
    std::error_code error;
    norv::filesystem::rename(target, copy_ / entry->name, error);
    if (error) {
      NORV_LOG_ERROR("StagingFolder::Commit: could not take %s out again: %s\n", target.string().c_str(),
                     error.message().c_str());
      keep_ = keep_ || entry->replaced;
    } else if (entry->replaced) {
      Restore(entry->name);
    }
  }
}

void StagingFolder::Restore(const path& name) {
  const path target = host_ / name;
  std::error_code error;
  norv::filesystem::rename(replaced_ / name, target, error);
  if (!error) return;
  NORV_LOG_ERROR("StagingFolder::Commit: could not put %s back: %s\n", target.string().c_str(),
                 error.message().c_str());
  keep_ = true;
}

std::error_code CopyFile(const path& source, const path& target, Flush flush) {
  std::error_code error;
  const path temporary = target.parent_path() /
                   norv::filesystem::unique_path("." + target.filename().string() + ".%%%%%%%%%%%%%%%%");
  // A copy that never replaces anything creates its file anew, whole or not at all, and does not
  // follow a link that may stand at the temporary name.
  norv::filesystem::copy_file(source, temporary, norv::filesystem::copy_options::none, error);
  if (error == std::errc::file_exists) return error;  // the name is another's: leave it alone
  if (!error && flush == Flush::kToDisk) error = WriteFileToDisk(temporary);
  if (!error) norv::filesystem::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    norv::filesystem::remove(temporary, ignored);
    return error;
  }
  if (flush == Flush::kToDisk && (error = WriteFolderToDisk(target.parent_path()))) {
    std::error_code ignored;
    norv::filesystem::remove(target, ignored);
  }
  return error;
}

}  // namespace copy_into_place
