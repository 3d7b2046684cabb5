#pragma once
// Waits on kernel objects of the stand-in platform. Processes and their main threads are
// signalled when the process ends (a poll on its pidfd); mutexes and events as win/synch.h says.
// Any thread may wait; several threads may wait on one object.

#include "win/handles.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in win/last_error.h.

// WAIT_OBJECT_0 when the object is signalled within `milliseconds` (0 probes once, INFINITE waits
// for good), WAIT_TIMEOUT when not, WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that names
// nothing to wait on.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) noexcept;

}  // namespace win

namespace standins::handles {

// An object a handle names that can be waited for. Kernel objects derive from this beside
// `object`.
class waitable {
 public:
  virtual ~waitable() = default;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (with the last error set).
  virtual win::DWORD wait_for(win::DWORD milliseconds) = 0;
};

}  // namespace standins::handles
