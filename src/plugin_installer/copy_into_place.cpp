#include "plugin_installer/copy_into_place.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"

namespace copy_into_place {
namespace {

namespace fs = std::filesystem;
using norv::filesystem::path;
using norv::filesystem::perms;

// A dot keeps the staging folder out of the host applications' lists of plug-ins; 64 random bits
// keep it apart from every other run's.
constexpr const char* kStagingName = ".plugin-copy-%%%%%%%%%%%%%%%%";
static_assert(std::string_view(kStagingName).size() == kStagingPrefix.size() + kStagingDigits);

// Host folders are listed and entered by every user's applications; what is staged is root's alone.
constexpr perms kHostFolderMode = static_cast<perms>(0755);
constexpr perms kStagingMode = static_cast<perms>(0700);

// A staging folder is made anew a few times when another process's clean-up takes it for a
// leftover before it is locked.
constexpr int kStagingAttempts = 4;

// Whether the folder open at `fd` is no longer linked into any folder (removed meanwhile).
bool Removed(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) != 0 || info.st_nlink == 0;
}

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

}  // namespace

StagingFolder::StagingFolder(const path& host_folder, std::error_code& error) : host_(host_folder) {
  error.clear();
  if (host_.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  if (!norv::filesystem::create_directories_with_mode(host_, kHostFolderMode, error)) return;
  for (int attempt = 0; attempt < kStagingAttempts && folder_.empty(); ++attempt) {
    const path folder = host_ / norv::filesystem::unique_path(kStagingName);
    norv::filesystem::unique_fd made = norv::filesystem::make_folder_with_mode(folder, kStagingMode, error);
    if (!made.valid()) return;
    // Between the folder's making and its lock, another process's clean-up may have taken it for
    // a leftover: that process holds the lock, or has removed the folder already.
    if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0 || Removed(made.get())) continue;
    folder_ = folder;
    lock_ = std::move(made);
  }
  if (folder_.empty()) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return;
  }
  copy_ = folder_ / "copy";
  replaced_ = folder_ / "replaced";
  if (norv::filesystem::make_folder_with_mode(copy_, kStagingMode, error).valid())
    norv::filesystem::make_folder_with_mode(replaced_, kStagingMode, error);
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
  // lock_ closes after the removal: no clean-up elsewhere meets the folder half removed.
}

std::error_code StagingFolder::Commit() {
  std::error_code error;
  std::vector<path> names;
  for (fs::directory_iterator entry(copy_.native(), error), end; !error && entry != end;
       entry.increment(error))
    names.emplace_back(entry->path().filename());
  if (error) return error;
  std::sort(names.begin(), names.end(), [](const path& a, const path& b) { return a.native() < b.native(); });
  // The copy is on the disk before any of it takes a name the host applications look at. One flush
  // of its file system covers every file and folder of the copy at once, where one flush per file
  // would cost seconds for a payload of a thousand files.
  if ((error = norv::filesystem::sync_file_system_to_disk(copy_))) return error;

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
  if (!error) error = norv::filesystem::sync_to_disk(host_);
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
  // Built by appends: g++ 12 at -O3 reports a false -Wrestrict in `"." + std::string&&`.
  std::string pattern = ".";
  pattern += target.filename().string();
  pattern += ".%%%%%%%%%%%%%%%%";
  const path temporary = target.parent_path() / norv::filesystem::unique_path(pattern);
  // A copy that never replaces anything creates its file anew, whole or not at all, and does not
  // follow a link that may stand at the temporary name.
  norv::filesystem::copy_file(source, temporary, norv::filesystem::copy_options::none, error);
  if (error == std::errc::file_exists) return error;  // the name is another's: leave it alone
  if (!error && flush == Flush::kToDisk) error = norv::filesystem::sync_to_disk(temporary);
  if (!error) norv::filesystem::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    norv::filesystem::remove(temporary, ignored);
    return error;
  }
  if (flush == Flush::kToDisk && (error = norv::filesystem::sync_to_disk(target.parent_path()))) {
    std::error_code ignored;
    norv::filesystem::remove(target, ignored);
  }
  return error;
}

}  // namespace copy_into_place
