#include "plugin_installer/folder_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/log.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/random_names.h"
#include "plugin_installer/sweep_lock.h"
#include "standins/coordination_lock.h"

namespace copy_into_place {
namespace {

using norv::filesystem::path;
using norv::filesystem::unique_fd;

// Removes the folder `name` of `host`, open and locked at `folder`, with everything in it, through
// the descriptors; the folder's own name goes last, and only while the folder is empty.
std::error_code RemoveLocked(int host, const std::string& name, int folder, const path& shown) {
  std::error_code error;
  norv::filesystem::remove_contents_at(folder, shown, error);
  if (!error) error = norv::filesystem::remove_at(host, name, shown);
  return error;
}

}  // namespace

std::error_code RemoveFolderWhole(int host, const path& host_path, const std::string& name) {
  const path shown = EntryPath(host_path, name);
  std::string aside;
  unique_fd folder;
  standins::coordination::lock locked;
  {
    // The private name looks like the leftover of a killed removal until the folder is locked.
    const SweepLock making(host, SweepLock::Role::kMaker);
    if (!making.held()) return std::make_error_code(std::errc::resource_unavailable_try_again);
    struct stat info {};
    if (::fstatat(host, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? std::error_code() : norv::filesystem::last_errno();
    // A file or a link goes in one step; a link is never followed.
    if (!S_ISDIR(info.st_mode)) return norv::filesystem::remove_at(host, name, shown);
    std::string pattern(kRemovalPrefix);
    pattern += std::string(kRemovalDigits, '%');
    aside = norv::filesystem::unique_path(pattern).string();
    if (const std::error_code error =
            norv::filesystem::rename_at(host, name, host, aside, norv::filesystem::at_target::never_over,
                                        shown, EntryPath(host_path, aside)))
      return error;
    folder = unique_fd(::openat(host, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Nobody else knows the name yet, and no clean-up takes it while `making` is held.
    if (!folder.valid()) return norv::filesystem::last_errno();
    locked = LockWorkFolder(folder.get());
    if (!locked.held()) return locked.error();
  }
  const std::error_code error = RemoveLocked(host, aside, folder.get(), EntryPath(host_path, aside));
  if (error) {
    NORV_LOG_ERROR(
        "FolderRemoval: %s was set aside as %s, whose removal stopped: %s; a later run finishes it\n",
        shown.string().c_str(), aside.c_str(), error.message().c_str());
    return error;
  }
  locked.retire();
  return error;
}

void FinishInterruptedRemovals(int host, const path& host_path) {
  std::error_code error;
  const std::vector<std::string> names = norv::filesystem::names_at(host, error);
  if (error) {
    NORV_LOG_WARN("FolderRemoval: could not look for interrupted removals in %s: %s\n",
                  host_path.string().c_str(), error.message().c_str());
    return;
  }
  struct Leftover {
    std::string name;
    unique_fd folder;
    standins::coordination::lock locked;
  };
  std::vector<Leftover> leftovers;
  {
    bool any = false;
    for (const std::string& name : names) any = any || IsRandomName(name, kRemovalPrefix, kRemovalDigits);
    if (!any) return;
    // A removal under way locks its folder before it lets go of this lock: under it, an unlocked
    // folder under such a name is one whose removal was cut short.
    const SweepLock sweeping(host, SweepLock::Role::kSweeper);
    if (!sweeping.held()) return;
    for (const std::string& name : names) {
      if (!IsRandomName(name, kRemovalPrefix, kRemovalDigits)) continue;
      unique_fd folder(::openat(host, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.valid() && errno == ENOENT) continue;  // removed by another clean-up meanwhile
      struct stat info {};
      if (!folder.valid() || ::fstat(folder.get(), &info) != 0 ||
          (info.st_uid != 0 && info.st_uid != ::geteuid())) {
        NORV_LOG_WARN("FolderRemoval: %s is left alone: not a folder of ours\n",
                      EntryPath(host_path, name).string().c_str());
        continue;
      }
      standins::coordination::lock locked = LockWorkFolder(folder.get());
      if (!locked.held()) continue;  // a removal under way
      // Removed whole by another clean-up before it was locked here.
      if (::fstat(folder.get(), &info) != 0 || info.st_nlink == 0) continue;
      leftovers.push_back({name, std::move(folder), std::move(locked)});
    }
  }
  // Each is removed while its lock is held; the lock goes with the list.
  for (Leftover& leftover : leftovers) {
    const path shown = EntryPath(host_path, leftover.name);
    if ((error = RemoveLocked(host, leftover.name, leftover.folder.get(), shown))) {
      NORV_LOG_ERROR("FolderRemoval: could not finish removing %s: %s\n", shown.string().c_str(),
                     error.message().c_str());
    } else {
      leftover.locked.retire();
      NORV_LOG_INFO("FolderRemoval: finished removing %s, which an interrupted removal left\n",
                    shown.string().c_str());
    }
  }
}

}  // namespace copy_into_place
