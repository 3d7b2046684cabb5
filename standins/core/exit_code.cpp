#include "standins/exit_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "standins/replace_file.h"
#include "standins/unique_fd.h"

namespace standins {
namespace {

// The code files are readable by every account, as the exit status is.
constexpr mode_t kCodeFileMode = 0644;

// Writes the text as the whole of `file`, which a reader sees old or new but never half written.
// The caller names the file, perhaps in a folder other accounts may write (/tmp): whatever stands
// at its name, or at any name beside it, is replaced or passed by, never written through
// (standins/replace_file.h).
void write_whole(const char* file, const std::string& text) {
  const std::filesystem::path path(file);
  const std::string name = path.filename().string();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const unique_fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) replace_file_at(folder_fd.get(), name, text, kCodeFileMode);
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
