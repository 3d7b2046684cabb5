#pragma once
// printf-style formatting into a fixed buffer that never fails its caller: a formatter error is
// marked " (vsnprintf error) " and an overlong text ends in " (truncated) ". Any thread.

#include <cstdarg>
#include <cstddef>

namespace xlog {

// Formats into `buffer` of `size` bytes (at least 20) and returns the length written:
// - the formatter fails: the text so far, cut at min(its length, size - 20), followed by
//   " (vsnprintf error) "; the result is that length plus 19;
// - the text does not fit: its last 14 bytes become " (truncated) " and the terminating zero;
//   the result is size - 1;
// in both cases, when `format` ends with a line feed, the last character is a line feed.
int safe_vsnprintf(char* buffer, std::size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
int safe_snprintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace xlog
