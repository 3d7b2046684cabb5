#pragma once
// printf-style formatting into a byte string: the most-called function of the system.
//
// Narrow "%s" arguments are copied byte for byte; wide "%ls" and "%S" arguments are written as
// UTF-8 whatever the process's global locale is. A formatting error (a wide argument that is not
// valid Unicode, say) gives an empty string; nothing is thrown. Any thread may call it.

#include <cstdarg>
#include <span>
#include <string>
#include <string_view>

namespace utils::string {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The same formatting for callers that only pass the text on (the log call): the text is written
// into `buffer` when it fits there, otherwise into `overflow`, and the result views whichever
// holds it (empty on a formatting error), so a short text costs no allocation.
std::string_view FormatVTo(std::span<char> buffer, std::string& overflow, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace utils::string
