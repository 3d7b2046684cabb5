// copy_into_place::RemoveLeftoverStagingFolders: the staging folders that a killed copy (or one
// whose commit could be neither finished nor rolled back whole) left in a host folder. Such a
// folder stays unlocked, since the kernel dropped its process's lock; a copy that is still running
// holds its lock, and its folder is left alone. Everything a folder holds was copied as root, so
// only folders made the way this program makes them are touched: by name, kind and owner, in a
// host folder that only root can change (the caller opened it with OpenHostFolder), through the
// descriptors that were checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/log.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/random_names.h"
#include "plugin_installer/staging_commit.h"
#include "plugin_installer/sweep_lock.h"
#include "standins/coordination_lock.h"

namespace copy_into_place {
namespace {

using norv::filesystem::path;
using norv::filesystem::unique_fd;

// Root's or this process's: what this program makes.
bool OwnedByUs(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// A folder of ours that only its owner can write: nobody else can have put anything into it.
bool OwnersAlone(const struct stat& info) {
  return S_ISDIR(info.st_mode) && OwnedByUs(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder `name` of `parent`, opened without following a link, when it is there and writable
// by its owner (root or this account) alone; an invalid descriptor otherwise, with `missing` set
// when nothing stands at the name.
unique_fd OpenOwnersAlone(int parent, const char* name, bool& missing) {
  unique_fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  missing = !fd.valid() && errno == ENOENT;
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !OwnersAlone(info)) return unique_fd();
  return fd;
}

// Puts each entry of the leftover's "replaced" folder (open at `replaced`) back at its name in the
// host folder, never over anything. Whether nothing is left in "replaced": false, logged, when an
// entry could not be put back, a name taken meanwhile included; the leftover then keeps it.
bool PutBackReplaced(int host, const path& host_path, int replaced, const path& replaced_path) {
  std::error_code error;
  const std::vector<std::string> names = norv::filesystem::names_at(replaced, error);
  if (error) {
    NORV_LOG_ERROR("StagingFolder: could not list %s: %s\n", replaced_path.string().c_str(),
                   error.message().c_str());
    return false;
  }
  bool all = true;
  for (const std::string& name : names) {
    const path target = EntryPath(host_path, name);
    error = norv::filesystem::rename_at(replaced, name, host, name, norv::filesystem::at_target::never_over,
                                        EntryPath(replaced_path, name), target);
    if (!error) {
      NORV_LOG_INFO("StagingFolder: put %s back, which an interrupted copy had set aside\n",
                    target.string().c_str());
    } else {
      NORV_LOG_ERROR("StagingFolder: could not put %s back: %s\n", target.string().c_str(),
                     error.message().c_str());
      all = false;
    }
  }
  return all;
}

// Finishes or rolls back the leftover `name` (open and locked at `leftover`), as the header says.
// Whether it may now be removed, and whether its commit went through.
struct Settled {
  bool removable;
  bool committed;
};
Settled Settle(int host, const path& host_path, int leftover, const path& folder) {
  bool copy_missing = false;
  bool replaced_missing = false;
  const unique_fd copy = OpenOwnersAlone(leftover, staging::kCopyName, copy_missing);
  const unique_fd replaced = OpenOwnersAlone(leftover, staging::kReplacedName, replaced_missing);
  if ((!copy.valid() && !copy_missing) || (!replaced.valid() && !replaced_missing)) {
    NORV_LOG_WARN("StagingFolder: %s is open to other accounts: nothing of it is put back\n",
                  folder.string().c_str());
    return {true, false};
  }
  std::error_code error;
  const std::optional<std::vector<staging::Entry>> entries = staging::ReadRecord(leftover, folder, error);
  if (error) {
    NORV_LOG_ERROR("StagingFolder: %s is kept: its commit record cannot be used: %s\n",
                   folder.string().c_str(), error.message().c_str());
    return {false, false};
  }
  if (!entries) {  // its commit never began
    if (replaced.valid() &&
        !PutBackReplaced(host, host_path, replaced.get(), EntryPath(folder, staging::kReplacedName))) {
      NORV_LOG_ERROR("StagingFolder: %s is kept: it holds what could not be put back\n",
                     folder.string().c_str());
      return {false, false};
    }
    return {true, false};
  }
  // A folder that is gone was removed after the commit went through ("copy"), or is missed only
  // while entries still wait ("replaced"): Place tells.
  const staging::Folders folders{host,
                                 copy.get(),
                                 replaced.get(),
                                 host_path,
                                 EntryPath(folder, staging::kCopyName),
                                 EntryPath(folder, staging::kReplacedName)};
  staging::Outcome outcome = staging::Outcome::kStuck;
  error = staging::Place(folders, *entries, outcome);
  switch (outcome) {
    case staging::Outcome::kPlaced:
      NORV_LOG_INFO("StagingFolder: finished the copy into %s that was interrupted in %s\n",
                    host_path.string().c_str(), folder.string().c_str());
      return {true, true};
    case staging::Outcome::kRolledBack:
      NORV_LOG_ERROR(
          "StagingFolder: could not finish the copy that was interrupted in %s: %s; the host folder holds "
          "what it held before\n",
          folder.string().c_str(), error.message().c_str());
      return {true, false};
    case staging::Outcome::kStuck:
      break;
  }
  NORV_LOG_ERROR(
      "StagingFolder: %s is kept: the copy interrupted there could be neither finished nor "
      "rolled back whole: %s\n",
      folder.string().c_str(), error.message().c_str());
  return {false, false};
}

// Removes the empty staging folder `name` (open at `fd`) unless a copy holds it. A copy makes its
// staging folder and locks it while it holds the host folder's SweepLock as a maker, so under the
// lock as a sweeper an empty folder that is not locked is surely one a killed copy left. Without
// the lock (a copy is making its folder) it stays for a later clean-up.
void RemoveEmptyLeftover(int host, const path& host_path, const std::string& name, int fd) {
  const SweepLock sweeping(host, SweepLock::Role::kSweeper);
  if (!sweeping.held()) return;
  standins::coordination::lock locked = LockWorkFolder(fd);
  if (!locked.held()) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_nlink == 0) return;  // removed by another clean-up meanwhile
  // Filled by a copy that held it until just now: that one is settled as any other leftover is.
  std::error_code error;
  if (!norv::filesystem::names_at(fd, error).empty() || error) return;
  const path folder = EntryPath(host_path, name);
  if ((error = staging::Remove(host, name, fd, folder, false))) {
    NORV_LOG_ERROR("StagingFolder: could not remove the leftover %s: %s\n", folder.string().c_str(),
                   error.message().c_str());
    return;
  }
  locked.retire();
  NORV_LOG_INFO("StagingFolder: removed %s, which an earlier copy left empty\n", folder.string().c_str());
}

void RemoveLeftover(int host, const path& host_path, const std::string& name) {
  const path folder = EntryPath(host_path, name);
  const unique_fd fd(::openat(host, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT)  // a link or a file under a staging folder's name is not ours
      NORV_LOG_WARN("StagingFolder: %s is left alone: %s\n", folder.string().c_str(), std::strerror(errno));
    return;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return;
  if (!OwnedByUs(info)) {
    NORV_LOG_WARN("StagingFolder: %s is left alone: another account owns it\n", folder.string().c_str());
    return;
  }
  // Empty: a folder just made, which its maker has not locked yet (it fills it only once locked),
  // or one a killed copy left before it filled it or after it emptied it.
  std::error_code error;
  if (norv::filesystem::names_at(fd.get(), error).empty() && !error) {
    RemoveEmptyLeftover(host, host_path, name, fd.get());
    return;
  }
  // Locked: a copy in progress. Once locked here, no copy anywhere can take the folder up again.
  standins::coordination::lock locked = LockWorkFolder(fd.get());
  if (!locked.held()) return;
  // Removed (or emptied, before its removal) by another clean-up meanwhile.
  if (::fstat(fd.get(), &info) != 0 || info.st_nlink == 0) return;
  if (norv::filesystem::names_at(fd.get(), error).empty() && !error) return;
  Settled settled{true, false};
  if (OwnersAlone(info)) {
    settled = Settle(host, host_path, fd.get(), folder);
  } else {
    NORV_LOG_WARN("StagingFolder: %s is open to other accounts: nothing of it is put back\n",
                  folder.string().c_str());
  }
  if (!settled.removable) return;  // kept, and logged
  if ((error = staging::Remove(host, name, fd.get(), folder, settled.committed))) {
    NORV_LOG_ERROR("StagingFolder: could not remove the leftover %s: %s\n", folder.string().c_str(),
                   error.message().c_str());
    return;
  }
  locked.retire();
  NORV_LOG_INFO("StagingFolder: removed %s, which an earlier copy left\n", folder.string().c_str());
}

}  // namespace

void RemoveLeftoverStagingFolders(int host_folder, const path& host_path) {
  std::error_code error;
  const std::vector<std::string> names = norv::filesystem::names_at(host_folder, error);
  if (error)
    NORV_LOG_WARN("StagingFolder: could not look for leftovers in %s: %s\n", host_path.string().c_str(),
                  error.message().c_str());
  for (const std::string& name : names)
    if (IsRandomName(name, kStagingPrefix, kStagingDigits)) RemoveLeftover(host_folder, host_path, name);
}

}  // namespace copy_into_place
