#include "foundation/filesystem/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "standins/faults.h"

namespace norv::filesystem {

bool make_private_folder(const path& folder, std::error_code& ec) noexcept {
  ec.clear();
  const auto& text = folder.native().native();
  if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  struct stat info {};
  if (::lstat(text.c_str(), &info) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::chmod(text.c_str(), 0700) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

path create_private_file(const path& folder) {
  for (int tries = 0; tries < 16; ++tries) {
    const path candidate = folder / unique_path("%%%%-%%%%-%%%%-%%%%");
    const int fd = ::open(candidate.native().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST)
      throw filesystem_error("create_private_file", candidate, std::error_code(errno, std::generic_category()));
  }
  throw filesystem_error("create_private_file", folder, std::make_error_code(std::errc::file_exists));
}

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Writes every byte to `fd`, going on after interruptions and short writes.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool write_private_file(const path& target, const std::string& bytes, std::error_code& ec) noexcept {
  ec.clear();
  try {
    const path folder = target.has_parent_path() ? target.parent_path() : path(".");
    if (target.has_parent_path()) {
      create_directories(folder, ec);
      if (ec) return false;
    }
    // The new file's name is random, so nobody can have put a link there beforehand; O_EXCL and
    // O_NOFOLLOW refuse one all the same.
    path part;
    unique_fd fd;
    for (int tries = 0; tries < 16 && !fd.valid(); ++tries) {
      part = folder / unique_path("." + target.filename().string() + ".%%%%%%%%%%%%.part");
      fd = unique_fd(
          ::open(part.native().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid() && errno != EEXIST) {
        ec = last_errno();
        return false;
      }
    }
    if (!fd.valid()) {
      ec = std::make_error_code(std::errc::file_exists);
      return false;
    }
    if (const auto fault = standins::faults::hit(standins::faults::fs_write, target.native().native())) {
      ec = std::error_code(static_cast<int>(fault->error_or(ENOSPC)), std::generic_category());
    } else if (!write_all(fd.get(), bytes) || !fd.close()) {
      // A write error may show only at the close (a full or remote file system).
      ec = last_errno();
    } else {
      rename(part, target, ec);
    }
    if (ec) ::unlink(part.native().c_str());
    return !ec;
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return false;
  }
}

}  // namespace norv::filesystem
