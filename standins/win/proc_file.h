// Reading the files of /proc/<pid>/ of a process that may end at any moment.
//
// A process's /proc files can vanish between the open and the read (the read then fails with
// ESRCH). std::ifstream turns such a failed read into an exception thrown through
// std::istreambuf_iterator, so these files are read here with plain read(2): any failure is
// "nothing", which callers treat as a process that is gone. Any thread may call.

#pragma once

#include <optional>
#include <string>

namespace standins {

// The whole of a /proc file, or nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace standins
