#pragma once
// Loadable modules of the stand-in platform: a fixed table of system modules and the stand-in
// functions they export, found by name without regard to case. A test hides an export or a
// module through its fault point (standins/faults.h: "geo.missing" matched on the function name,
// "dbghelp.missing" on the module name), as on a system that lacks it. Any thread.

#include "win/types.h"

namespace win {

struct HMODULE__;
using HMODULE = HMODULE__*;
using FARPROC = void (*)();

inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

// A module of the table ("Kernel32.dll", "DbgHelp.dll"), else null with ERROR_MOD_NOT_FOUND (126).
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
// An exported function, else null with ERROR_PROC_NOT_FOUND (127).
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// With a null module, the running program's file (/proc/self/exe). Returns the characters
// written without the NUL; a path that does not fit is cut to `size` - 1 characters, the
// return value is `size` and the last error ERROR_INSUFFICIENT_BUFFER, so callers can grow the
// buffer. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

}  // namespace win
