#pragma once
// The C runtime's file-mode change on the stand-in platform: read-only is a clear owner write
// bit, as the file stand-ins read it. Any thread.

#include <cwchar>

namespace win {

inline constexpr int _S_IWRITE = 0x0080;
inline constexpr int _S_IREAD = 0x0100;

// With _S_IWRITE the file becomes writable (owner write bit set); without it read-only (every
// write bit cleared). 0 on success, else -1 with errno set.
int _wchmod(const wchar_t* path, int mode);

}  // namespace win
