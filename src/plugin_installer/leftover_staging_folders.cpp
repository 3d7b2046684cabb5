// copy_into_place::RemoveLeftoverStagingFolders: the staging folders that a killed copy (or one
// that could not put a replaced entry back) left in a host folder. Such a folder stays unlocked,
// since the kernel dropped its process's lock; a copy that is still running holds its lock, and
// its folder is left alone. Everything a folder holds was copied as root, so only folders made the
// way this program makes them are touched: by name, kind and owner.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/log.h"
#include "plugin_installer/copy_into_place.h"

namespace copy_into_place {
namespace {

namespace fs = std::filesystem;
using norv::filesystem::path;
using norv::filesystem::unique_fd;

// Whether `name` is a staging folder's name: the prefix and exactly the digits this program draws.
bool IsStagingName(const std::string& name) {
  if (name.size() != kStagingPrefix.size() + kStagingDigits ||
      name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0)
    return false;
  for (std::size_t i = kStagingPrefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Root's or this process's: what this program makes.
bool OwnedByUs(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// A folder of ours that only its owner can write: nobody else can have put anything into it.
bool OwnersAlone(const struct stat& info) {
  return S_ISDIR(info.st_mode) && OwnedByUs(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Puts each entry of the leftover's "replaced" folder back at its name in `host`, where nothing
// stands there, provided that the leftover `folder` (described by `info`) and "replaced" are
// writable by their owner alone.
void PutBackReplaced(const path& host, const path& folder, const struct stat& info) {
  const path replaced = folder / "replaced";
  struct stat replaced_info {};
  if (::lstat(replaced.native().c_str(), &replaced_info) != 0) return;  // never made
  if (!OwnersAlone(info) || !OwnersAlone(replaced_info)) {
    NORV_LOG_WARN("StagingFolder: %s is open to other accounts: nothing of it is put back\n",
                  folder.string().c_str());
    return;
  }
  std::error_code error;
  std::vector<path> names;
  for (fs::directory_iterator entry(replaced.native(), error), end; !error && entry != end;
       entry.increment(error))
    names.emplace_back(entry->path().filename());
  for (const path& name : names) {
    const path target = host / name;
    // Never over anything: what stands at the name is newer than what was set aside.
    if (::renameat2(AT_FDCWD, (replaced / name).native().c_str(), AT_FDCWD, target.native().c_str(),
                    RENAME_NOREPLACE) == 0) {
      NORV_LOG_INFO("StagingFolder: put %s back, which an interrupted copy had set aside\n",
                    target.string().c_str());
    } else if (errno != EEXIST) {
      NORV_LOG_ERROR("StagingFolder: could not put %s back: %s\n", target.string().c_str(),
                     std::strerror(errno));
    }
  }
}

void RemoveLeftover(const path& host, const path& folder) {
  const unique_fd fd(::open(folder.native().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  PutBackReplaced(host, folder, info);
  std::error_code error;
  norv::filesystem::remove_all(folder, error);
  if (error) {
    NORV_LOG_ERROR("StagingFolder: could not remove the leftover %s: %s\n", folder.string().c_str(),
                   error.message().c_str());
    return;
  }
  NORV_LOG_INFO("StagingFolder: removed %s, which an earlier copy left\n", folder.string().c_str());
}

}  // namespace

void RemoveLeftoverStagingFolders(const path& host_folder) {
  std::error_code error;
  std::vector<path> leftovers;
  for (fs::directory_iterator entry(host_folder.native(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (IsStagingName(name)) leftovers.push_back(host_folder / path(fs::path(name)));
  }
  if (error && error != std::errc::no_such_file_or_directory)
    NORV_LOG_WARN("StagingFolder: could not look for leftovers in %s: %s\n", host_folder.string().c_str(),
                  error.message().c_str());
  for (const path& folder : leftovers) RemoveLeftover(host_folder, folder);
}

}  // namespace copy_into_place
