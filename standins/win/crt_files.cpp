/*
 * Changes a file's write permission from a CRT-style mode, reporting failure as -1 with errno set.
 */
#include "win/crt_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "standins/utf.h"

namespace win {

int _wchmod(const wchar_t* path, int mode) {
  const auto native = path ? standins::utf::to_utf8(path) : std::nullopt;
  if (!native || native->empty()) {
    errno = native ? ENOENT : EINVAL;
    return -1;
  }
  struct stat status {};
  if (::stat(native->c_str(), &status) != 0) return -1;
  mode_t bits = status.st_mode & 07777;
  // Granting write adds the owner bit alone, denying it clears all three: 0664 turns into 0444,
  // then 0644.
  bits = (mode & _S_IWRITE) ? (bits | S_IWUSR) : (bits & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  return ::chmod(native->c_str(), bits);
}

}  // namespace win
