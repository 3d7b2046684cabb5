/*
 * Clears away the current user's own regular file or link at a path, then creates the file
 * exclusively, so whatever still stands there makes the open fail instead of being reused.
 */
#include "platform/diagnostics/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norv::util::platform {

void remove_stale_own_file(const std::string& path) noexcept {
  struct stat info {};
  // lstat describes a link itself, not its target, so ownership and type are judged on what unlink
  // would remove.
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return;
  if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) ::unlink(path.c_str());
}

int create_private_file(const std::string& path) noexcept {
  remove_stale_own_file(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // whatever the umask left
  return fd;
}

}  // namespace norv::util::platform
