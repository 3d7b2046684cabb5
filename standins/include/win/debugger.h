#pragma once
// Debugger presence and debugger output.
//
// IsDebuggerPresent is TRUE while a tracer (a debugger such as gdb, or strace) is attached to the
// process, as /proc/self/status reports it (TracerPid not 0). OutputDebugStringA writes the text
// as it is to the standard error stream, where an attached debugger's console shows it. Both may
// be called from any thread.

#include "win/types.h"

namespace win {

BOOL IsDebuggerPresent() noexcept;
void OutputDebugStringA(const char* text) noexcept;

}  // namespace win
