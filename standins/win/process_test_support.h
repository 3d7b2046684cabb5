#pragma once
// Test support for the process stand-ins: a child started by a test, killed and reaped when the
// test ends however it ends, and small helpers to run a command and read its exit code.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/spawn.h"
#include "win/handles.h"
#include "win/processes.h"
#include "win/waits.h"

namespace standins::testing {

// Owns the handles of one started child. The destructor kills a child still running and waits
// for it, so no test leaves a process behind.
class started_child {
 public:
  started_child() = default;
  ~started_child() { finish(); }
  started_child(const started_child&) = delete;
  started_child& operator=(const started_child&) = delete;

  win::PROCESS_INFORMATION info{};

  // The exit code once the child ended within `milliseconds` (0xDEAD when it did not).
  win::DWORD exit_code(win::DWORD milliseconds = 20000) {
    if (win::WaitForSingleObject(info.hProcess, milliseconds) != win::WAIT_OBJECT_0) return 0xDEAD;
    win::DWORD code = 0;
    return win::GetExitCodeProcess(info.hProcess, &code) ? code : 0xBAD;
  }

  void finish() {
    if (info.hProcess == nullptr) return;
    if (win::WaitForSingleObject(info.hProcess, 0) != win::WAIT_OBJECT_0)
      win::TerminateProcess(info.hProcess, 1);
    win::WaitForSingleObject(info.hProcess, 20000);
    win::DWORD code;
    win::GetExitCodeProcess(info.hProcess, &code);
    win::CloseHandle(info.hThread);
    win::CloseHandle(info.hProcess);
    info = {};
  }
};

// Starts `program` with `arguments`; the exit code it ends with.
inline win::DWORD run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const spawn_options& options = {}) {
  started_child child;
  if (!spawn(program, arguments, options, &child.info)) return 0xFA11;
  return child.exit_code();
}

}  // namespace standins::testing
