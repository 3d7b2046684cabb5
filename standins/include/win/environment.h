#pragma once
// Environment blocks of the stand-in platform: NAME=value entries, each ended by a NUL, with one
// more NUL after the last.
//
// GetEnvironmentStringsW gives the process's environment. CreateEnvironmentBlock gives the one a
// user's process starts with, without the caller's: the Windows view of that account (the
// machine's folders as native paths of the system root, the account's profile folders, its
// name), plus PATH, NORV_SYSTEM_ROOT, NORV_IDENTITY and NORV_SESSION. Any thread; the caller
// frees each block with its own free function.

#include "win/handles.h"
#include "win/types.h"

namespace win {

// Entries whose text is not valid UTF-8 are left out.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);

// A wide block for the token's account and session (null: the calling thread's). `inherit` must
// be FALSE: the caller's environment is never merged in.
BOOL CreateEnvironmentBlock(void** block, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(void* block);

}  // namespace win
