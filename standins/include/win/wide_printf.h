#pragma once
// Wide printf with the Microsoft conventions, which the plug-in installer's texts are written in:
// "%s" and "%c" take wide arguments, "%S" and "%C" narrow UTF-8 ones, "%ld" is 32 bits, "%I64d"
// is 64 bits, "%Iu" is pointer-sized, "%p" prints 16 upper-case hex digits.
//
// glibc reads "%s" in a wide format as a narrow string (a wide argument there can crash), so the
// format is rewritten to glibc's spelling first. The result is formatted once, at exact length,
// under the UTF-8 locale. A format error, an invalid argument or "%n" gives an empty string.
// Thread-safe.

#include <cstdarg>
#include <optional>
#include <string>

namespace win {

std::wstring vswprintf_ms(const wchar_t* format, va_list args);
std::wstring swprintf_ms(const wchar_t* format, ...);

// The glibc spelling of a Microsoft wide format, or nullopt when the format is refused.
std::optional<std::wstring> rewrite_ms_wide_format(const wchar_t* format);

}  // namespace win
