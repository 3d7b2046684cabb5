#pragma once
// norv::util::platform::write_current_process_dump_into_file: a dump of the running process
// (no process memory: MiniDumpScanMemory with MiniDumpWithIndirectlyReferencedMemory) into a
// file, through MiniDumpWriteDump of DBGHELP.DLL loaded at run time from the system folder and
// freed after the call.
//
// The file is created private (mode 0600) and never through a link; a stale file of the current
// user at the path is replaced, another user's object there makes the call fail. Each failure
// is logged once; a file that was created stays, also when the dump failed. Any thread.

#include <string>

namespace norv::util::platform {

// True when the dump was written into the file at `path` (UTF-8).
bool write_current_process_dump_into_file(const std::string& path);

}  // namespace norv::util::platform
