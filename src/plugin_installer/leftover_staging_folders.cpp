// copy_into_place::RemoveLeftoverStagingFolders: the staging folders that a killed copy (or one
// that could not put a replaced entry back) left in a host folder. Such a folder stays unlocked,
// since the kernel dropped its process's lock; a copy that is still running holds its lock, and
// its folder is left alone. Everything a folder holds was copied as root, so only folders made the
// way this program makes them are touched: by name, kind and owner, in a host folder that only
// root can change, through the descriptors that were checked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
#include "platform_security/root_only_walk.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/staging_commit.h"

namespace copy_into_place {
namespace {

using norv::filesystem::path;
using norv::filesystem::unique_fd;
namespace root_only = norv::util::platform::root_only;

// Whether `name` is a staging folder's name: the prefix and exactly the digits this program draws.
bool IsStagingName(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + kStagingDigits || name.substr(0, kStagingPrefix.size()) != kStagingPrefix)
    return false;
  for (std::size_t i = kStagingPrefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

path Shown(const path& folder, const std::string& name) { return folder / path(std::filesystem::path(name)); }

// Root's or this process's: what this program makes.
bool OwnedByUs(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// A folder of ours that only its owner can write: nobody else can have put anything into it.
bool OwnersAlone(const struct stat& info) {
  return S_ISDIR(info.st_mode) && OwnedByUs(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The names in the folder open at `folder` (its own listing: the descriptor keeps its position).
std::vector<std::string> NamesIn(int folder, std::error_code& error) {
  std::vector<std::string> names;
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    error = norv::filesystem::last_errno();
    if (listing_fd >= 0) ::close(listing_fd);
    return names;
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) error = norv::filesystem::last_errno();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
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
// host folder, where nothing stands there: what stands at a name is newer than what was set aside,
// which then goes with the leftover. Whether nothing else is left in "replaced": false, logged,
// when an entry could not be put back for another reason.
bool PutBackReplaced(int host, const path& host_path, int replaced, const path& replaced_path) {
  std::error_code error;
  const std::vector<std::string> names = NamesIn(replaced, error);
  if (error) {
    NORV_LOG_ERROR("StagingFolder: could not list %s: %s\n", replaced_path.string().c_str(), error.message().c_str());
    return false;
  }
  bool all = true;
  for (const std::string& name : names) {
    const path target = Shown(host_path, name);
    error = norv::filesystem::rename_at(replaced, name, host, name, norv::filesystem::at_target::never_over,
                                        Shown(replaced_path, name), target);
    if (!error) {
      NORV_LOG_INFO("StagingFolder: put %s back, which an interrupted copy had set aside\n", target.string().c_str());
    } else if (error != std::errc::file_exists) {
      NORV_LOG_ERROR("StagingFolder: could not put %s back: %s\n", target.string().c_str(), error.message().c_str());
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
  const std::optional<std::vector<std::string>> names = staging::ReadRecord(leftover, folder, error);
  if (error) {
    NORV_LOG_ERROR("StagingFolder: %s is kept: its commit record cannot be used: %s\n", folder.string().c_str(),
                   error.message().c_str());
    return {false, false};
  }
  if (!names) {  // its commit never began
    return {!replaced.valid() || PutBackReplaced(host, host_path, replaced.get(), Shown(folder, staging::kReplacedName)),
            false};
  }
  if (!copy.valid() || !replaced.valid()) {  // a record is written only once both are there
    NORV_LOG_ERROR("StagingFolder: %s is kept: its commit record has no copy to go with it\n", folder.string().c_str());
    return {false, false};
  }
  const staging::Folders folders{host,      copy.get(), replaced.get(), host_path,
                                 Shown(folder, staging::kCopyName), Shown(folder, staging::kReplacedName)};
  bool keep = false;
  error = staging::Place(folders, *names, keep);
  if (!error) {
    NORV_LOG_INFO("StagingFolder: finished the copy into %s that was interrupted in %s\n",
                  host_path.string().c_str(), folder.string().c_str());
    return {true, true};
  }
  NORV_LOG_ERROR("StagingFolder: could not finish the copy that was interrupted in %s: %s; %s\n",
                 folder.string().c_str(), error.message().c_str(),
                 keep ? "it is kept" : "the host folder holds what it held before");
  return {!keep, false};
}

void RemoveLeftover(int host, const path& host_path, const std::string& name) {
  const path folder = Shown(host_path, name);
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
  // Locked: a copy in progress. Once locked here, no copy anywhere can take the folder up again.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (::fstat(fd.get(), &info) != 0 || info.st_nlink == 0) return;  // another clean-up was quicker
  // Empty: a folder just made, which its maker has not locked yet (it fills it only once locked).
  std::error_code error;
  if (NamesIn(fd.get(), error).empty() && !error) return;
  Settled settled{true, false};
  if (OwnersAlone(info)) {
    settled = Settle(host, host_path, fd.get(), folder);
  } else {
    NORV_LOG_WARN("StagingFolder: %s is open to other accounts: nothing of it is put back\n",
                  folder.string().c_str());
  }
  if (!settled.removable) {
    NORV_LOG_ERROR("StagingFolder: kept the leftover %s: it holds what could not be put back\n",
                   folder.string().c_str());
    return;
  }
  if ((error = staging::Remove(host, name, fd.get(), folder, settled.committed))) {
    NORV_LOG_ERROR("StagingFolder: could not remove the leftover %s: %s\n", folder.string().c_str(),
                   error.message().c_str());
    return;
  }
  NORV_LOG_INFO("StagingFolder: removed %s, which an earlier copy left\n", folder.string().c_str());
}

}  // namespace

void RemoveLeftoverStagingFolders(const path& host_folder) {
  struct stat info {};
  if (::lstat(host_folder.native().c_str(), &info) != 0 && errno == ENOENT) return;  // nothing was copied there
  const root_only::opened_folder opened = root_only::open_folder(host_folder.native());
  if (!opened.fd.valid()) {
    NORV_LOG_WARN("StagingFolder: leftovers in %s are left alone: %s is %s\n", host_folder.string().c_str(),
                  opened.refused.string().c_str(), opened.reason != nullptr ? opened.reason : "not usable");
    return;
  }
  const unique_fd host(::openat(opened.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::error_code error;
  std::vector<std::string> names;
  if (host.valid()) {
    names = NamesIn(host.get(), error);
  } else {
    error = norv::filesystem::last_errno();
  }
  if (error)
    NORV_LOG_WARN("StagingFolder: could not look for leftovers in %s: %s\n", host_folder.string().c_str(),
                  error.message().c_str());
  for (const std::string& name : names)
    if (IsStagingName(name)) RemoveLeftover(host.get(), host_folder, name);
}

}  // namespace copy_into_place
