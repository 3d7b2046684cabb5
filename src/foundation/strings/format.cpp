#include "foundation/strings/format.h"

#include <cstdio>

#include "standins/utf8_locale.h"

namespace utils::string {
namespace {
// Typical log texts are well below this; they are formatted once, straight into the stack.
constexpr int kStackBufferSize = 512;
}

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  standins::ScopedUtf8Locale utf8;

  char stack_buffer[kStackBufferSize];
  va_list probe_args;
  va_copy(probe_args, args);
  const int length = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, probe_args);
  va_end(probe_args);
  if (length < 1) return {};
  if (length < kStackBufferSize) return std::string(stack_buffer, static_cast<std::size_t>(length));

  // Longer texts: format again into the result, sized exactly once.
  std::string result(static_cast<std::size_t>(length) + 1, '\0');
  va_list format_args;
  va_copy(format_args, args);
  const int written = std::vsnprintf(result.data(), result.size(), format, format_args);
  va_end(format_args);
  if (written != length) return {};
  result.resize(static_cast<std::size_t>(length));
  return result;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatV(format, args);
  va_end(args);
  return result;
}

}  // namespace utils::string
