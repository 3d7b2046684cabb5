#include "standins/private_system_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

unique_fd open_private_system_folder(const char* name, std::error_code& error) {
  const std::string folder = std::string(".system/") + name;
  unique_fd opened;
  try {
    opened = open_below(folder, O_RDONLY | O_DIRECTORY);
    if (!opened.valid() && errno == ENOENT) {
      make_private_folder(name, error);
      if (error) return unique_fd();
      opened = open_below(folder, O_RDONLY | O_DIRECTORY);
    }
  } catch (const std::exception&) {  // no usable root
    error = std::make_error_code(std::errc::permission_denied);
    return unique_fd();
  }
  struct stat info {};
  if (!opened.valid() || ::fstat(opened.get(), &info) != 0) {
    error = errno_code();
    return unique_fd();
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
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
