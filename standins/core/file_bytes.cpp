/*
 * Reads a whole file, or the rest of an open descriptor, into a string of at most `limit` bytes.
 * On a false return errno holds the cause and the caller's string is unchanged.
 */
#include "standins/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace standins {

bool read_descriptor_bytes(int fd, std::size_t limit, std::string& bytes) {
  // One byte beyond the limit tells an oversized file from one of exactly `limit` bytes.
  std::string read(limit + 1, '\0');
  std::size_t used = 0;
  while (used < read.size()) {
    const ssize_t got = ::read(fd, read.data() + used, read.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // End of file; a read may also return fewer bytes than asked, hence the loop.
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) {
    errno = EFBIG;
    return false;
  }
  read.resize(used);
  bytes = std::move(read);
  return true;
}

bool read_file_bytes(const std::filesystem::path& file, std::size_t limit, std::string& bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = read_descriptor_bytes(fd, limit, bytes);
  // close() may overwrite errno, which the caller needs.
  const int error = errno;
  ::close(fd);
  errno = error;
  return read;
}

}  // namespace standins
