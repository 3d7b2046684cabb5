#pragma once
// Anonymous pipes of the stand-in platform: the channels a parent connects to a child's
// standard streams. Each end is a handle on a pipe descriptor (close-on-exec); an end is handed
// to a child only through the process stand-ins' standard-stream list, and only while it is
// marked inheritable. Thread-safe; one end is read or written by one thread at a time.

#include "win/handles.h"
#include "win/processes.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;

// A pipe: `read_end` reads what `write_end` writes. `size` is a hint (0: the default). The ends
// are inheritable when the attributes say so.
BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end, const SECURITY_ATTRIBUTES* attributes, DWORD size);

// HANDLE_FLAG_INHERIT of a pipe end.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// Blocking read of up to `size` bytes from a read end: TRUE with `*read` > 0, or FALSE with
// ERROR_BROKEN_PIPE once every write end is closed and the pipe is empty.
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped);
// Writes all `size` bytes to a write end; ERROR_NO_DATA (232) when the read end is closed.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped);

}  // namespace win
