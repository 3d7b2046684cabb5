/*
 * Acts on entries through open folder descriptors with the *at family of system calls. The
 * functions that change something ask their fault points before the changing call, and the shown
 * paths serve only that matching, never the system call. A caller of exchange_at passes its error
 * to cannot_exchange to decide whether another method is worth trying. New copies are delegated to
 * copy_whole_file_at.
 */
#include "foundation/filesystem/folder_relative.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "foundation/filesystem/copy_whole_file.h"
#include "foundation/filesystem/filesystem_error.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "win/last_error.h"

namespace norv::filesystem {

std::error_code rename_at(int from_folder, const std::string& from_name, int to_folder,
                          const std::string& to_name, at_target target, const path& shown_from,
                          const path& shown_to) noexcept {
  // A rename refused as a file in use (standins/faults.h), as the path form is.
  if (const auto fault = standins::faults::hit(standins::faults::file_rename, shown_from.native().native(),
                                               shown_to.native().native()))
    return standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION));
  // With RENAME_NOREPLACE the kernel checks the target and renames in one step; a separate check
  // beforehand would let another process create the target in between.
  const unsigned flags = target == at_target::never_over ? RENAME_NOREPLACE : 0;
  if (::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), flags) != 0)
    return last_errno();
  return {};
}

std::error_code exchange_at(int from_folder, const std::string& from_name, int to_folder,
                            const std::string& to_name, const path& shown_from,
                            const path& shown_to) noexcept {
  // A file system without the exchange, then a name in use, as for a rename.
  if (const auto fault = standins::faults::hit(standins::faults::file_exchange, shown_from.native().native(),
                                               shown_to.native().native()))
    return {static_cast<int>(fault->error_or(EINVAL)), std::generic_category()};
  if (const auto fault = standins::faults::hit(standins::faults::file_rename, shown_from.native().native(),
                                               shown_to.native().native()))
    return standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION));
  if (::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), RENAME_EXCHANGE) != 0)
    return last_errno();
  return {};
}

bool cannot_exchange(const std::error_code& error) noexcept {
  // The value is an errno only in the generic category; the same number in another category means
  // a different error.
  if (error.category() != std::generic_category()) return false;
  const int value = error.value();
  return value == EINVAL || value == ENOSYS || value == EOPNOTSUPP;  // ENOTSUP is EOPNOTSUPP here
}

std::error_code remove_at(int folder, const std::string& name, const path& shown) noexcept {
  struct stat entry {};
  // The entry itself is examined, not what a link points to, so a link to a folder is later
  // unlinked like a file. A missing entry returns success here, before the fault point is asked.
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code() : last_errno();
  // An object another process holds open without sharing its deletion, as the path form has it.
  if (const auto fault = standins::faults::hit(standins::faults::file_delete, shown.native().native()))
    return standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION));
  // unlinkat removes a folder only with AT_REMOVEDIR and refuses that flag for anything else.
  // ENOENT at this point means that the entry vanished after the fstatat, which counts as removed.
  if (::unlinkat(folder, name.c_str(), S_ISDIR(entry.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return last_errno();
  return {};
}

std::error_code copy_file_at(const path& from, int folder, const std::string& name, const path& shown,
                             std::optional<perms> mode) noexcept {
  // A write to a full volume, as the path form has it.
  if (const auto fault = standins::faults::hit(standins::faults::fs_write, shown.native().native()))
    return {static_cast<int>(fault->error_or(ENOSPC)), std::generic_category()};
  // An absent mode is handed on as absent, not as 0, which would be a real mode without any
  // permission.
  if (!mode) return detail::copy_whole_file_at(from.native(), folder, name, std::nullopt);
  return detail::copy_whole_file_at(from.native(), folder, name, static_cast<mode_t>(*mode & perms::mask));
}

// Opening "." gives a separate open file description; a dup of the caller's descriptor would share
// its read position.
std::vector<std::string> names_at(int folder, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> names;
  // A descriptor of its own: a listing moves its descriptor's position and closes it at the end.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  // After a successful fdopendir the stream owns listing_fd and closedir closes it. After a failed
  // one it is still ours to close, and the error is saved first because close may change errno.
  if (listing == nullptr) {
    ec = last_errno();
    if (listing_fd >= 0) ::close(listing_fd);
    return names;
  }
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) ec = last_errno();
      break;
    }
    // d_name may be overwritten by the next readdir or freed by closedir, so the name is copied
    // into the vector.
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace norv::filesystem
