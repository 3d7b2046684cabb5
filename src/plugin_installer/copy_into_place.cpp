#include "plugin_installer/copy_into_place.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "plugin_installer/staging_commit.h"
#include "plugin_installer/sweep_lock.h"
#include "standins/coordination_lock.h"

namespace copy_into_place {
namespace {

using norv::filesystem::path;
using norv::filesystem::perms;
using norv::filesystem::unique_fd;

// A dot keeps the staging folder out of the host applications' lists of plug-ins; 64 random bits
// keep it apart from every other run's.
constexpr const char* kStagingName = ".plugin-copy-%%%%%%%%%%%%%%%%";
static_assert(std::string_view(kStagingName).size() == kStagingPrefix.size() + kStagingDigits);

// What is staged is root's alone.
constexpr perms kStagingMode = static_cast<perms>(0700);

// A staging folder is made anew a few times when a clean-up took the one just made for a leftover
// and removed it (a clean-up of an older version of this program).
constexpr int kStagingAttempts = 4;

// How long the maker of a staging folder waits for its lock, which a clean-up may hold for a
// moment to look into the folder it has just made.
constexpr std::chrono::milliseconds kOwnLockWait{5000};

// Whether the folder open at `fd` is no longer linked into any folder (removed meanwhile).
bool Removed(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) != 0 || info.st_nlink == 0;
}

}  // namespace

StagingFolder::StagingFolder(int host_folder, const path& host_path, std::error_code& error)
    : host_(host_path) {
  error.clear();
  host_fd_ = unique_fd(::fcntl(host_folder, F_DUPFD_CLOEXEC, 0));
  if (!host_fd_.valid()) {
    error = norv::filesystem::last_errno();
    return;
  }
  // Until the new folder is locked, it looks like one a killed copy left empty: the clean-up keeps
  // off while this is held.
  const SweepLock making(host_fd_.get(), SweepLock::Role::kMaker);
  if (!making.held()) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return;
  }
  for (int attempt = 0; attempt < kStagingAttempts && folder_.empty(); ++attempt) {
    const std::string name = norv::filesystem::unique_path(kStagingName).string();
    const path shown = host_ / path(std::filesystem::path(name));
    unique_fd made =
        norv::filesystem::make_folder_with_mode_at(host_fd_.get(), name, shown, kStagingMode, error);
    // Removed before it could be opened: made anew.
    if (error == std::errc::no_such_file_or_directory) continue;
    if (!made.valid()) return;
    // A clean-up removed it before it was locked: it is dropped for another.
    standins::coordination::lock locked = standins::coordination::lock_object(
        made.get(), standins::coordination::mode::exclusive, kOwnLockWait);
    if (!locked.held() || Removed(made.get())) {
      ::unlinkat(host_fd_.get(), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    folder_ = host_ / path(std::filesystem::path(name));
    name_ = name;
    folder_fd_ = std::move(made);
    lock_ = std::move(locked);
  }
  if (folder_.empty()) {
    if (!error) error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return;
  }
  error.clear();
  copy_ = folder_ / staging::kCopyName;
  replaced_ = folder_ / staging::kReplacedName;
  copy_fd_ = norv::filesystem::make_folder_with_mode_at(folder_fd_.get(), staging::kCopyName, copy_,
                                                        kStagingMode, error);
  if (copy_fd_.valid())
    replaced_fd_ = norv::filesystem::make_folder_with_mode_at(folder_fd_.get(), staging::kReplacedName,
                                                              replaced_, kStagingMode, error);
}

StagingFolder::~StagingFolder() {
  if (folder_.empty()) return;
  if (keep_) {
    NORV_LOG_ERROR("StagingFolder: %s is kept: its commit could be neither finished nor rolled back whole\n",
                   folder_.string().c_str());
    return;
  }
  // The lock goes after the removal: no clean-up elsewhere meets the folder half removed.
  if (const std::error_code error =
          staging::Remove(host_fd_.get(), name_, folder_fd_.get(), folder_, committed_)) {
    NORV_LOG_ERROR("StagingFolder: could not remove %s: %s\n", folder_.string().c_str(),
                   error.message().c_str());
    return;
  }
  lock_.retire();
}

std::error_code StagingFolder::Commit(FailedStep* failed) {
  if (failed != nullptr) *failed = FailedStep::kCopy;
  if (!replaced_fd_.valid()) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code error;
  std::vector<std::string> names = norv::filesystem::names_at(copy_fd_.get(), error);
  if (error) return error;
  std::sort(names.begin(), names.end());
  // The copy is on the disk before any of it takes a name the host applications look at. One flush
  // of its file system covers every file and folder of the copy at once, where one flush per file
  // would cost seconds for a payload of a thousand files.
  if ((error = norv::filesystem::sync_file_system_to_disk(copy_fd_.get(), copy_))) return error;
  // From here on a killed commit is finished by the next clean-up, so the record comes only once
  // the copy is whole and on the disk.
  const std::vector<staging::Entry> entries = staging::Identify(copy_fd_.get(), names, error);
  if (error) return error;
  if ((error = staging::WriteRecord(folder_fd_.get(), folder_, entries))) return error;
  const staging::Folders folders{host_fd_.get(), copy_fd_.get(), replaced_fd_.get(), host_, copy_, replaced_};
  staging::Outcome outcome = staging::Outcome::kStuck;
  bool set_aside_failed = false;
  error = staging::Place(folders, entries, outcome, &set_aside_failed);
  if (set_aside_failed && failed != nullptr) *failed = FailedStep::kTakeName;
  committed_ = outcome == staging::Outcome::kPlaced;
  keep_ = outcome == staging::Outcome::kStuck;
  return error;
}

std::error_code CopyFileInto(const path& source, int folder, const path& folder_path, const std::string& name,
                             Flush flush, FailedStep* failed) {
  if (failed != nullptr) *failed = FailedStep::kCopy;
  RemoveLeftoverFileCopies(folder, folder_path, name);
  // The temporary name looks like one a killed copy left, until it is renamed or removed again.
  const SweepLock making(folder, SweepLock::Role::kMaker);
  if (!making.held()) return std::make_error_code(std::errc::resource_unavailable_try_again);
  std::string pattern = TemporaryCopyPrefix(name);
  pattern.append(kTemporaryCopyDigits, '%');
  const std::string temporary = norv::filesystem::unique_path(pattern).string();
  const path shown_temporary = folder_path / path(std::filesystem::path(temporary));
  const path shown_target = folder_path / path(std::filesystem::path(name));
  // A copy that never replaces anything creates its file anew, whole or not at all, and does not
  // follow a link that may stand at the temporary name.
  std::error_code error = norv::filesystem::copy_file_at(source, folder, temporary, shown_temporary);
  if (error == std::errc::file_exists) return error;  // the name is another's: leave it alone
  if (!error && flush == Flush::kToDisk) {
    const unique_fd written(::openat(folder, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    error = written.valid() ? norv::filesystem::sync_to_disk(written.get(), shown_temporary)
                            : norv::filesystem::last_errno();
  }
  struct stat standing {};
  const bool replaces = ::fstatat(folder, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!error) {
    error = norv::filesystem::rename_at(folder, temporary, folder, name, norv::filesystem::at_target::replace,
                                        shown_temporary, shown_target);
    if (error && replaces && failed != nullptr) *failed = FailedStep::kTakeName;
  }
  if (error) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return error;
  }
  if (flush == Flush::kToDisk && (error = norv::filesystem::sync_to_disk(folder, folder_path)) && !replaces)
    ::unlinkat(folder, name.c_str(), 0);
  return error;
}

std::error_code CopyFile(const path& source, const path& target, Flush flush) {
  const path folder_path = target.parent_path();
  const unique_fd folder(
      ::open(folder_path.empty() ? "." : folder_path.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return norv::filesystem::last_errno();
  return CopyFileInto(source, folder.get(), folder_path, target.filename().string(), flush);
}

}  // namespace copy_into_place
