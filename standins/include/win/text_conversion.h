#pragma once
// MultiByteToWideChar and WideCharToMultiByte of the stand-in platform.
//
// Code pages 65001 (UTF-8) and 0 (the ANSI page, which is UTF-8 here) are supported; any other
// page fails with ERROR_INVALID_PARAMETER. Conversion is always strict: invalid input gives 0 and
// ERROR_NO_UNICODE_TRANSLATION. A length of -1 means a NUL-terminated input whose NUL is
// converted too. An output size of 0 asks for the size needed; a short output buffer gives 0 and
// ERROR_INSUFFICIENT_BUFFER. Sizes count bytes and wchar_t units. Thread-safe.

#include "win/types.h"

namespace win {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr UINT CP_GB18030 = 54936;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* input, int input_length,
                        wchar_t* output, int output_size);

int WideCharToMultiByte(UINT code_page, DWORD flags, const wchar_t* input, int input_length,
                        char* output, int output_size, const char* default_char,
                        BOOL* used_default_char);

}  // namespace win
