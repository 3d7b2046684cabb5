#pragma once
// Splitting one Windows command-line text into arguments, as CommandLineToArgvW does:
//   1. argv[0] runs up to the next double quote when the text starts with one, else up to the
//      first blank or tab; backslashes in it are literal.
//   2. Later arguments are separated by blanks and tabs outside quotes; trailing blanks add nothing.
//   3. 2n backslashes before a quote give n backslashes and switch quoted mode; 2n+1 give n
//      backslashes and a literal quote; other backslashes are literal.
//   4. "" inside quotes gives a literal quote, and quoted mode goes on.
//   5. A bare "" is an empty argument.
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win {

// An array of `*count` arguments in one block freed with LocalFree; an empty text gives the
// path of the running program as the only argument, as on Windows.
LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count);

}  // namespace win

namespace standins {

std::vector<std::wstring> split_command_line(std::wstring_view text);

}  // namespace standins
