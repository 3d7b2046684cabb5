#include "standins/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace standins {

bool read_file_bytes(const std::filesystem::path& file, std::size_t limit, std::string& bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte beyond the limit tells an oversized file from one of exactly `limit` bytes.
  std::string read(limit + 1, '\0');
  std::size_t used = 0;
  int error = 0;
  while (used < read.size()) {
    const ssize_t got = ::read(fd, read.data() + used, read.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (error == 0 && used > limit) error = EFBIG;
  if (error != 0) {
    errno = error;
    return false;
  }
  read.resize(used);
  bytes = std::move(read);
  return true;
}

}  // namespace standins
