#include "foundation/filesystem/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"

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

}  // namespace norv::filesystem
