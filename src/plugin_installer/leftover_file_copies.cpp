// copy_into_place::RemoveLeftoverFileCopies: the temporary copies that a killed CopyFileInto left
// beside the name it copied to. A kill after the copy was linked under its temporary name and
// before the rename leaves a whole file there, which nothing else would ever remove: the next copy
// of that name draws another temporary name and installs the file beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/filesystem/folder_relative.h"
#include "logging/log.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/random_names.h"
#include "plugin_installer/sweep_lock.h"

namespace copy_into_place {
namespace {

// A copy this program made: a regular file of root's or this account's with no other name.
bool MadeByUs(int folder, const std::string& entry) {
  struct stat info {};
  return ::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         (info.st_uid == 0 || info.st_uid == ::geteuid()) && info.st_nlink == 1;
}

}  // namespace

std::string TemporaryCopyPrefix(const std::string& name) {
  // Built by appends: g++ 12 at -O3 reports a false -Wrestrict in `"." + std::string&&`.
  std::string prefix = ".";
  prefix += name;
  prefix += '.';
  return prefix;
}

void RemoveLeftoverFileCopies(int folder, const norv::filesystem::path& folder_path,
                              const std::string& name) {
  std::error_code error;
  const std::vector<std::string> entries = norv::filesystem::names_at(folder, error);
  if (error) {
    NORV_LOG_WARN("CopyFileInto: could not look for leftover copies in %s: %s\n",
                  folder_path.string().c_str(), error.message().c_str());
    return;
  }
  const std::string prefix = TemporaryCopyPrefix(name);
  std::vector<std::string> leftovers;
  for (const std::string& entry : entries)
    if (IsRandomName(entry, prefix, kTemporaryCopyDigits)) leftovers.push_back(entry);
  if (leftovers.empty()) return;
  // While a copy is under way its temporary name is not a leftover; it is not told apart from one
  // but by this lock.
  const SweepLock sweeping(folder, SweepLock::Role::kSweeper);
  if (!sweeping.held()) return;
  for (const std::string& entry : leftovers) {
    if (!MadeByUs(folder, entry)) continue;
    const norv::filesystem::path shown = EntryPath(folder_path, entry);
    if ((error = norv::filesystem::remove_at(folder, entry, shown))) {
      NORV_LOG_ERROR("CopyFileInto: could not remove %s, which an interrupted copy left: %s\n",
                     shown.string().c_str(), error.message().c_str());
    } else {
      NORV_LOG_INFO("CopyFileInto: removed %s, which an interrupted copy left\n", shown.string().c_str());
    }
  }
}

}  // namespace copy_into_place
