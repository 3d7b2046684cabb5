/*
 * Provides two Windows debugger calls on Linux: one finds a tracer through the process's status in
 * /proc, the other writes text straight to standard error.
 */
#include "win/debugger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win {

BOOL IsDebuggerPresent() noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return FALSE;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // strtol skips the blank after the colon; the kernel gives 0 when nothing traces the
      // process, else the tracer's pid.
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return tracer != 0 ? TRUE : FALSE;
}

void OutputDebugStringA(const char* text) noexcept {
  if (text == nullptr) return;
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // A write may take only part of the text, so go on from the first unwritten byte.
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace win
