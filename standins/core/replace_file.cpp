#include "standins/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "standins/unique_fd.h"

namespace standins {
namespace {

// How many random names are drawn before giving up: one is taken only when someone put an entry
// at a name nobody could guess.
constexpr int kNameTries = 16;

// ".<name>.<16 hex digits>.tmp", or empty when the kernel gave no random bytes.
std::string random_sibling(const std::string& name) {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string sibling(1, '.');
  sibling.append(name);
  sibling.push_back('.');
  for (const unsigned char byte : bytes) {
    sibling.push_back("0123456789abcdef"[byte >> 4]);
    sibling.push_back("0123456789abcdef"[byte & 0xF]);
  }
  sibling.append(".tmp");
  return sibling;
}

int write_all(int fd, std::string_view content) {
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

// Fills the new file open at `fd` and flushes it: 0 or the errno.
int fill(int fd, std::string_view content, mode_t mode) {
  // open applied the umask to the new file's mode.
  if (::fchmod(fd, mode) != 0) return errno;
  if (const int error = write_all(fd, content)) return error;
  // The data reaches the disk before the name does: after a power cut the name could otherwise
  // stand for an empty or short file.
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

int replace_file_at(int folder, const std::string& name, std::string_view content, mode_t mode) noexcept {
  try {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
    std::string sibling;
    unique_fd file;
    for (int tries = 0; tries < kNameTries && !file.valid(); ++tries) {
      sibling = random_sibling(name);
      if (sibling.empty()) return EAGAIN;
      file = unique_fd(::openat(folder, sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode & 07777));
      if (!file.valid() && errno != EEXIST) return errno;
    }
    if (!file.valid()) return EEXIST;
    int error = fill(file.get(), content, mode & 07777);
    // A write error may show only at the close (a full or remote file system).
    if (!file.close() && error == 0) error = errno;
    if (error == 0 && ::renameat(folder, sibling.c_str(), folder, name.c_str()) != 0) error = errno;
    if (error != 0) {
      ::unlinkat(folder, sibling.c_str(), 0);
      return error;
    }
    // The new name lasts only once the folder is on the disk too.
    return ::fsync(folder) == 0 ? 0 : errno;
  } catch (const std::exception&) {
    return ENOMEM;
  }
}

}  // namespace standins
