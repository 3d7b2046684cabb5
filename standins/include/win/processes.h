#pragma once
// The terminal-services session a process runs in: $NORV_SESSION of its environment, else 0 for
// the SYSTEM account, else the session where its account is logged on, else the console session
// (0 when there is none). Thread-safe.

#include "win/system_info.h"  // GetCurrentProcessId
#include "win/types.h"

namespace win {

// Another process is judged by its environment (/proc/<pid>/environ); an unreadable one gives
// ERROR_ACCESS_DENIED, an unknown pid ERROR_INVALID_PARAMETER.
BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id) noexcept;

}  // namespace win
