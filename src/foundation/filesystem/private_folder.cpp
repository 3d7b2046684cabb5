#include "foundation/filesystem/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_with_mode.h"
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
  // Judged and narrowed through a descriptor of what stands at the name, never through a link
  // there: root would otherwise change the mode of whatever the link names.
  const unique_fd folder_fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder_fd.valid() || ::fstat(folder_fd.get(), &info) != 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      ec = std::make_error_code(std::errc::permission_denied);
    } else {
      ec.assign(errno, std::generic_category());
    }
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(folder_fd.get(), 0700) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

path create_private_file(const path& folder) {
  for (int tries = 0; tries < 16; ++tries) {
    const path candidate = folder / unique_path("%%%%-%%%%-%%%%-%%%%");
    const int fd =
        ::open(candidate.native().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST)
      throw filesystem_error("create_private_file", candidate,
                             std::error_code(errno, std::generic_category()));
  }
  throw filesystem_error("create_private_file", folder, std::make_error_code(std::errc::file_exists));
}

namespace {

// The name of the new file that write_private_file renames over `target`: hidden, beside it, and
// random. Appended piece by piece: g++ 12 at -O3 misreads a chain of "+" on a literal as an
// overlapping copy (-Wrestrict).
path part_file_for(const path& folder, const path& target) {
  std::string model = ".";
  model += target.filename().string();
  model += ".%%%%%%%%%%%%.part";
  return folder / unique_path(model);
}

}  // namespace

bool create_private_directories(const path& folder, std::error_code& ec) noexcept {
  // Exactly 0700, whatever the umask: mkdir's mode alone would be narrowed by it.
  return create_directories_with_mode(folder, static_cast<perms>(0700), ec);
}

bool write_private_file(const path& target, const std::string& bytes, std::error_code& ec) noexcept {
  ec.clear();
  try {
    const path folder = target.has_parent_path() ? target.parent_path() : path(".");
    if (target.has_parent_path() && !create_private_directories(folder, ec)) return false;
    // The new file's name is random, so nobody can have put a link there beforehand; O_EXCL and
    // O_NOFOLLOW refuse one all the same.
    path part;
    unique_fd fd;
    for (int tries = 0; tries < 16 && !fd.valid(); ++tries) {
      part = part_file_for(folder, target);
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
    } else if (!write_all(fd.get(), bytes)) {
      ec = last_errno();
    } else {
      // The data reaches the disk before the name does: after a power cut the name could
      // otherwise stand for an empty or short file.
      ec = sync_to_disk(fd.get(), target);
      // A write error may show only at the close (a full or remote file system).
      if (!ec && !fd.close()) ec = last_errno();
      if (!ec) rename(part, target, ec);
    }
    if (ec) {
      ::unlink(part.native().c_str());
      return false;
    }
    // The new name lasts only once the folder is on the disk too. The file is in place already,
    // so a failure here is reported although the content has changed.
    ec = sync_to_disk(folder);
    return !ec;
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return false;
  }
}

}  // namespace norv::filesystem
