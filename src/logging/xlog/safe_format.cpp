/*
 * Wraps vsnprintf so that the buffer ends up with a terminated text and a usable length even on
 * failure or overflow. safe_snprintf only gathers the arguments; the marks and the closing line
 * feed are handled in safe_vsnprintf.
 */
#include "logging/xlog/safe_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace xlog {
namespace {

constexpr char kErrorMark[] = " (vsnprintf error) ";  // 19 characters
constexpr char kTruncatedMark[] = " (truncated) ";    // 13 characters and the zero

bool ends_with_line_feed(const char* format) {
  const std::size_t length = std::strlen(format);
  return length > 0 && format[length - 1] == '\n';
}

}  // namespace

int safe_vsnprintf(char* buffer, std::size_t size, const char* format, va_list arguments) {
  const int count = std::vsnprintf(buffer, size, format, arguments);
  int result;
  if (count < 0) {
    // What the formatter left in the buffer is undefined; keep only what is a valid prefix.
    buffer[size - 1] = '\0';
    // Leaves room for the 19-character mark and its zero: with 64 bytes at most 44 are kept, and
    // 44 + 19 = 63.
    const std::size_t kept = std::min(std::strlen(buffer), size - 20);
    std::memcpy(buffer + kept, kErrorMark, sizeof kErrorMark);
    result = static_cast<int>(kept + sizeof kErrorMark - 1);
  } else if (static_cast<std::size_t>(count) >= size) {
    // sizeof counts the zero, so in 1024 bytes the mark starts at 1010.
    std::memcpy(buffer + size - sizeof kTruncatedMark, kTruncatedMark, sizeof kTruncatedMark);
    result = static_cast<int>(size - 1);
  } else {
    return count;
  }
  // Overwrites the mark's trailing blank, so `result` stays right.
  if (ends_with_line_feed(format)) buffer[result - 1] = '\n';
  return result;
}

int safe_snprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = safe_vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace xlog
