#include "foundation/strings/format.h"

#include <cstdio>

#include "standins/utf8_locale.h"

namespace utils::string {
namespace {
// Typical log texts are well below this; they are formatted once, straight into the stack.
constexpr int kStackBufferSize = 512;
}

std::string_view FormatVTo(std::span<char> buffer, std::string& overflow, const char* format, va_list args) {
  if (format == nullptr) return {};
  standins::ScopedUtf8Locale utf8;

  va_list probe_args;
  va_copy(probe_args, args);
  const int length = std::vsnprintf(buffer.data(), buffer.size(), format, probe_args);
  va_end(probe_args);
  if (length < 1) return {};
  if (static_cast<std::size_t>(length) < buffer.size()) return {buffer.data(), static_cast<std::size_t>(length)};

  // Longer texts: format again into `overflow`, sized exactly once.
  overflow.assign(static_cast<std::size_t>(length) + 1, '\0');
  va_list format_args;
  va_copy(format_args, args);
  const int written = std::vsnprintf(overflow.data(), overflow.size(), format, format_args);
  va_end(format_args);
  if (written != length) {
    overflow.clear();
    return {};
  }
  overflow.resize(static_cast<std::size_t>(length));
  return overflow;
}

std::string FormatV(const char* format, va_list args) {
  char stack_buffer[kStackBufferSize];
  std::string overflow;
  const std::string_view text = FormatVTo(stack_buffer, overflow, format, args);
  if (!overflow.empty()) return overflow;
  return std::string(text);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatV(format, args);
  va_end(args);
  return result;
}

}  // namespace utils::string
