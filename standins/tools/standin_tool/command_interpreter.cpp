// cmd.exe, as "cmd.exe /c <program> <arguments>": the program runs through the process layer with
// the arguments after it, each one argv element as it came, and the run ends with the program's
// exit code. There is no shell: an argument holding &, |, <, >, ^ or % (command chaining,
// redirection, escapes, variables) is refused with exit code 1 and a journal note, so such text
// can never start a second command. A program that cannot be started gives 9009, as cmd.exe
// gives for an unknown command; anything but "/c" gives 1.

#include "command_interpreter.h"

#include <string>
#include <vector>

#include "standins/path_text.h"
#include "standins/spawn.h"
#include "win/handles.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/waits.h"

namespace standin_tool {
namespace {

constexpr std::uint32_t kCommandNotFound = 9009;
constexpr const char* kShellSigns = "&|<>^%";

bool is_run_switch(const std::string& argument) { return argument == "/c" || argument == "/C"; }

}  // namespace

std::uint32_t command_interpreter(tool_run& run) {
  const auto& arguments = run.arguments;
  if (arguments.empty() || !is_run_switch(arguments.front())) {
    note(run, "only \"/c <command>\" is supported");
    return 1;
  }
  if (arguments.size() == 1) return 0;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].find_first_of(kShellSigns) != std::string::npos) {
      note(run, "shell syntax refused: " + arguments[i]);
      return 1;
    }
  }

  const auto program = standins::path::from_windows(std::string_view(arguments[1]));
  const std::vector<std::string> program_arguments(arguments.begin() + 2, arguments.end());
  win::PROCESS_INFORMATION info{};
  if (program.empty() || !standins::spawn(program, program_arguments, {}, &info)) {
    note(run, "cannot start " + arguments[1] + ": error " + std::to_string(win::GetLastError()));
    return kCommandNotFound;
  }
  win::DWORD code = 1;
  if (win::WaitForSingleObject(info.hProcess, win::INFINITE) != win::WAIT_OBJECT_0 ||
      !win::GetExitCodeProcess(info.hProcess, &code))
    code = 1;
  win::CloseHandle(info.hThread);
  win::CloseHandle(info.hProcess);
  return code;
}

}  // namespace standin_tool
