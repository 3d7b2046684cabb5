#include "foundation/filesystem/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace norv::filesystem
