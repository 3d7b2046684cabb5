#include "standins/exit_code.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace standins {
namespace {

// Writes the text to `file` through a temporary sibling and a rename, so a reader never sees half
// a number.
void write_whole(const char* file, const std::string& text) {
  const std::string temporary = std::string(file) + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), file) != 0) ::unlink(temporary.c_str());
}

void write_code(const char* variable, std::uint32_t code) noexcept {
  try {
    const char* file = std::getenv(variable);
    if (file != nullptr && *file != '\0') write_whole(file, std::to_string(code) + "\n");
  } catch (...) {
    // The status byte still reaches the parent.
  }
}

}  // namespace

int record_exit_code(std::uint32_t code) noexcept {
  write_code("NORV_EXIT_CODE_FILE", code);
  return static_cast<int>(code & 0xFF);
}

int record_program_result(std::uint32_t code) noexcept {
  write_code("QUILLET2_RESULT_FILE", code);
  return record_exit_code(code);
}

std::optional<std::uint32_t> read_exit_code_file(const std::filesystem::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  const ssize_t length = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  std::uint64_t value = 0;
  ssize_t at = 0;
  for (; at < length && buffer[at] >= '0' && buffer[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(buffer[at] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (at == 0) return std::nullopt;
  for (; at < length; ++at)
    if (buffer[at] != '\n' && buffer[at] != '\r') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace standins
