#include "standins/private_system_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "standins/layout_files.h"
#include "standins/system_root.h"

namespace standins::root {
namespace {

constexpr mode_t kFolderMode = 0700;

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Makes the folder .system/`name`, with the root and the folders above it that are missing.
void make_private_folder(const char* name, std::error_code& error) {
  unique_fd system;
  try {
    ensure_made();
    layout::create_folders(system_folder());
    system = open_below(".system", O_RDONLY | O_DIRECTORY);
  } catch (const std::filesystem::filesystem_error& failure) {
    error = failure.code();
    return;
  } catch (const std::exception&) {
    error = std::make_error_code(std::errc::permission_denied);
    return;
  }
  // Made here rather than by layout::create_folders, whose fault point would take the fault
  // file's lock, and so the locks folder, again.
  if (!system.valid() || (::mkdirat(system.get(), name, kFolderMode) != 0 && errno != EEXIST))
    error = errno_code();
}

// Whether the open folder `folder` is this account's and no other account may write in it.
bool others_cannot_change(int folder) {
  struct stat info {};
  return ::fstat(folder, &info) == 0 && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

unique_fd open_private_system_folder(const char* name, std::error_code& error) {
  unique_fd system;
  unique_fd opened;
  try {
    system = open_below(".system", O_RDONLY | O_DIRECTORY);
    if (!system.valid() && errno == ENOENT) {
      make_private_folder(name, error);
      if (error) return unique_fd();
      system = open_below(".system", O_RDONLY | O_DIRECTORY);
    }
    // .system itself must be closed to others too: an account that may write in it could move
    // the private folder away and put one of its own at the name, which SQLite opens by path.
    // Said on stderr: the callers answer an error code only, and only a new root mends it.
    if (system.valid() && !others_cannot_change(system.get())) {
      std::fprintf(stderr,
                   "%s is another account's or writable by other accounts: its locks and databases are not "
                   "used; remove the system root and lay it out again\n",
                   system_folder().c_str());
      error = std::make_error_code(std::errc::permission_denied);
      return unique_fd();
    }
    if (system.valid()) {
      opened = unique_fd(::openat(system.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened.valid() && errno == ENOENT) {
        make_private_folder(name, error);
        if (error) return unique_fd();
        opened = unique_fd(::openat(system.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
    }
  } catch (const std::exception&) {  // no usable root
    error = std::make_error_code(std::errc::permission_denied);
    return unique_fd();
  }
  struct stat info {};
  if (!system.valid() || !opened.valid() || ::fstat(opened.get(), &info) != 0) {
    error = errno_code();
    return unique_fd();
  }
  if (!others_cannot_change(opened.get())) {
    error = std::make_error_code(std::errc::permission_denied);
    return unique_fd();
  }
  if ((info.st_mode & 0777) != kFolderMode && ::fchmod(opened.get(), kFolderMode) != 0) {
    error = errno_code();
    return unique_fd();
  }
  error.clear();
  return opened;
}

}  // namespace standins::root
