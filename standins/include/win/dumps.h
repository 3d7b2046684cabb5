#pragma once
// Process dumps of the stand-in platform: MiniDumpWriteDump, exported by the "DbgHelp.dll" of
// the module table (win/modules.h), which callers find at run time with GetProcAddress.
//
// The dump is text headed "NORVDMP1": the process id, the executable, the UTC time, the dump
// type, /proc/self/status and /proc/self/maps, the threads with their names, and a backtrace of
// the calling thread. It never holds process memory. Any thread.

#include "win/handles.h"
#include "win/types.h"

namespace win {

using MINIDUMP_TYPE = DWORD;
inline constexpr MINIDUMP_TYPE MiniDumpScanMemory = 0x10;
inline constexpr MINIDUMP_TYPE MiniDumpWithIndirectlyReferencedMemory = 0x40;

// Writes the dump of the calling process into `file` (a handle of CreateFileW with CREATE_NEW).
// Only the calling process can be dumped (else ERROR_INVALID_PARAMETER); a failed write gives
// its error (ERROR_DISK_FULL for a full volume). The pointer arguments must be null.
BOOL MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE dump_type,
                       const void* exception_param, const void* user_stream_param, const void* callback_param);

using MiniDumpWriteDumpFunction = decltype(&MiniDumpWriteDump);

}  // namespace win
