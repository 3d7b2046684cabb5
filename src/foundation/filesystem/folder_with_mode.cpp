/*
 * Makes folders in two steps, first private and then opened up to the requested mode through a
 * descriptor. The path form is the descriptor form applied to the working directory.
 * create_directories_with_mode walks up to the first existing folder, then makes the missing ones
 * on the way down through make_folder_with_mode; its throwing form only turns the error code into
 * an exception.
 */
#include "foundation/filesystem/folder_with_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "standins/faults.h"

namespace norv::filesystem {

unique_fd make_folder_with_mode(const path& folder, perms mode, std::error_code& ec) noexcept {
  return make_folder_with_mode_at(AT_FDCWD, folder.native().native(), folder, mode, ec);
}

unique_fd make_folder_with_mode_at(int parent, const std::string& name, const path& shown, perms mode,
                                   std::error_code& ec) noexcept {
  ec.clear();
  // A new folder refused (standins/faults.h).
  if (const auto fault = standins::faults::hit(standins::faults::folder_create, shown.native().native())) {
    ec = std::error_code(static_cast<int>(fault->error_or(EACCES)), std::generic_category());
    return unique_fd();
  }
  const char* text = name.c_str();
  // mkdirat fails with EEXIST on anything already at the name, even a dangling link, so success
  // means that this call made the folder.
  if (::mkdirat(parent, text, 0700) != 0) {
    ec = last_errno();
    return unique_fd();
  }
  // The name may have been replaced since mkdirat, so the owner check and the mode change below
  // work on this descriptor and not on the name.
  unique_fd fd(::openat(parent, text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    // A link or a file in its place is not ours to remove.
    if (errno == ELOOP || errno == ENOTDIR) {
      ec = std::make_error_code(std::errc::permission_denied);
    } else {
      ec = last_errno();
      ::unlinkat(parent, text, AT_REMOVEDIR);
    }
    return unique_fd();
  }
  // Another account's folder in its place: that account could write there whatever the mode.
  if (info.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
    return unique_fd();
  }
  // fchmod ignores the umask: 0775 under umask 0022 stays 0775, where mkdir would give 0755.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & perms::mask)) != 0) {
    ec = last_errno();
    ::unlinkat(parent, text, AT_REMOVEDIR);
    return unique_fd();
  }
  return fd;
}

bool create_directories_with_mode(const path& folder, perms mode, std::error_code& ec) noexcept {
  ec.clear();
  try {
    // The missing folders, deepest first; each is then made from the top down.
    std::vector<std::filesystem::path> missing;
    // For /a/b/c with only /a present, this collects /a/b/c and /a/b and stops at /a. A relative
    // path ends when its parent is empty.
    for (std::filesystem::path at = folder.native(); !at.empty();) {
      struct stat info {};
      if (::stat(at.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) break;
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      if (errno != ENOENT) {
        ec = last_errno();
        return false;
      }
      missing.push_back(at);
      std::filesystem::path up = at.parent_path();
      // The root is its own parent, so without this test the loop would not end there.
      if (up == at) break;
      at = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code made;
      if (make_folder_with_mode(path(*it), mode, made).valid()) continue;
      // Another process made the same folder meanwhile: that one is taken as it is.
      struct stat info {};
      // stat follows links, so a link to a folder is accepted too. A trailing slash also leads
      // here: "a/b/" is collected besides its parent "a/b" and already exists when its turn comes.
      if (made == std::errc::file_exists && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        continue;
      ec = made == std::errc::file_exists ? std::make_error_code(std::errc::not_a_directory) : made;
      return false;
    }
    return true;
  } catch (const std::exception&) {
    // Path and vector operations may throw when memory runs out, and an exception leaving a
    // noexcept function would end the process.
    ec = std::make_error_code(std::errc::not_enough_memory);
    return false;
  }
}

void create_directories_with_mode(const path& folder, perms mode) {
  std::error_code ec;
  if (create_directories_with_mode(folder, mode, ec)) return;
  // Built only for its what() text, which joins the operation, the path and the reason.
  const std::filesystem::filesystem_error standard("create_directories_with_mode", folder.native(), ec);
  throw filesystem_error(standard.what(), folder, ec);
}

}  // namespace norv::filesystem
