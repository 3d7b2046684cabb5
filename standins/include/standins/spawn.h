#pragma once
// Starting a program with an argument list: each argument is one argv element of the child,
// never re-split and never handed to a shell, whatever blanks, quotes or shell signs it holds.
// Windows text forms of a command line are for logs only.
//
// The child is a process of the stand-in platform as win/processes.h describes (exit-code file,
// standard streams, detached starts, reaping); its handles come back in a PROCESS_INFORMATION
// that the caller owns and closes with CloseHandle. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "win/handles.h"
#include "win/processes.h"

namespace standins {

struct spawn_options {
  // A session of its own, and /dev/null for the standard streams not given below.
  bool detached = false;
  // "NAME=value" entries, replacing the caller's environment; nothing inherits it. Either way
  // the child gets NORV_SYSTEM_ROOT and its own NORV_EXIT_CODE_FILE.
  std::optional<std::vector<std::string>> environment;
  // Empty: the caller's current folder.
  std::filesystem::path working_directory;
  // Pipe ends (win/pipes.h) that become the child's standard streams; null leaves a stream as
  // the caller's (or /dev/null when detached).
  win::HANDLE std_input = nullptr;
  win::HANDLE std_output = nullptr;
  win::HANDLE std_error = nullptr;
  // A primary token: the child runs as its account in its session (NORV_IDENTITY, NORV_SESSION),
  // as CreateProcessAsUserW does; needs a SYSTEM caller.
  win::HANDLE token = nullptr;
  // An open descriptor of the program file (the caller's, left open): that very file is started,
  // with execveat and no path to it, so the file that was checked is the file that runs, also
  // where /proc is not mounted. `program` then only names it for argv[0]. The descriptor is closed
  // as the program starts, so neither it nor what it starts holds the file; only a script ("#!")
  // keeps it open at descriptor 3, since it is handed to its interpreter as /dev/fd/3, which is
  // what its $0 then reads; where /dev/fd does not lead to the descriptor (no /proc), a script is not
  // started (ERROR_NOT_SUPPORTED).
  int program_fd = -1;
};

// Starts `program` (a native path; a bare name is looked up in the working folder, then in
// Windows/System32 of the root, each also with ".exe") with argv[0] = the program's path and
// `arguments` after it. True with `info` filled; false with the last error set: 2 (no such
// program), 5 (not executable), 193 (not a program), 267 (no such working folder), 1314 or 1349
// (token refused), 6 (a stream handle that is not a pipe end), 50 (a script given by its
// descriptor where /dev/fd is missing).
bool spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const spawn_options& options, win::PROCESS_INFORMATION* info);

// The program a start would run: `program` as given when it holds a folder, else looked up as
// above; nothing (last error 2) when there is none.
std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program,
                                                     const std::filesystem::path& working_directory);

}  // namespace standins
