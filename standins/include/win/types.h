#pragma once
// Windows-shaped scalar and handle types used by the stand-in API.
// A Windows `long` is 32 bits, so every 32-bit quantity uses a fixed-width type.

#include <cstdint>

namespace win {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using UINT = std::uint32_t;
using ULONGLONG = std::uint64_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// The access a handle asks for when it wants all the caller may have (keys, tokens).
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

// A time in 100 ns ticks since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Distinct opaque handle types, so that a key cannot be passed where a kernel handle is meant.
struct HANDLE__;
using HANDLE = HANDLE__*;
struct HWND__;
using HWND = HWND__*;  // a window: the stand-ins have none, callers pass null

}  // namespace win
