/*
 * Reads a file to its end in chunks and returns either the whole content or nothing.
 */
#include "proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace standins {

std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    ::close(fd);
    // A failure part way discards the chunks already gathered, so a caller never mistakes a
    // truncated file for a complete one.
    if (got < 0) return std::nullopt;
    return content;
  }
}

}  // namespace standins
