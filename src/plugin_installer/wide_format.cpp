/*
 * Formats wide text printf-style; the variadic form hands its arguments to the va_list form, which
 * gives an empty string for a null format or a caught exception.
 */
#include <cstdarg>
#include <string>

#include "plugin_installer/qltu_utility.h"
#include "win/wide_printf.h"

std::wstring FormatWideStringV(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  try {
    return win::vswprintf_ms(format, args);
  } catch (const std::exception&) {
    return {};  // the allocation failed
  }
}

std::wstring FormatWideString(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatWideStringV(format, args);
  va_end(args);
  return text;
}
