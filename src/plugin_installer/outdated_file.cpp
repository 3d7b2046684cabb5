#include "plugin_installer/outdated_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/filesystem/unique_fd.h"

namespace copy_into_place {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Reads up to `size` bytes at `offset` into `buffer`, through short reads and interruptions; the
// count read, or -1 on an error.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool IsOutdatedOwnFile(int folder, const std::string& name, int payload) {
  // Looked at before it is opened, so that nothing but a regular file of the installer's own is
  // ever opened (opening a device may act on it).
  struct stat entry {};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode) ||
      (entry.st_uid != 0 && entry.st_uid != ::geteuid()))
    return false;
  const norv::filesystem::unique_fd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  struct stat source {};
  if (!file.valid() || ::fstat(file.get(), &opened) != 0 || opened.st_ino != entry.st_ino ||
      opened.st_dev != entry.st_dev)
    return true;  // it stood there a moment ago and cannot be read now
  // Nothing shows a file of its own current when the payload cannot be read.
  if (payload < 0 || ::fstat(payload, &source) != 0) return true;
  if (opened.st_size != source.st_size) return true;

  std::vector<char> ours(kChunk);
  std::vector<char> incoming(kChunk);
  for (off_t offset = 0; offset < source.st_size; offset += static_cast<off_t>(kChunk)) {
    const ssize_t incoming_read = ReadAt(payload, incoming.data(), kChunk, offset);
    if (incoming_read < 0) return true;
    const ssize_t ours_read = ReadAt(file.get(), ours.data(), kChunk, offset);
    if (ours_read != incoming_read ||
        std::memcmp(ours.data(), incoming.data(), static_cast<std::size_t>(incoming_read)) != 0)
      return true;
    if (incoming_read == 0) break;
  }
  return false;
}

}  // namespace copy_into_place
