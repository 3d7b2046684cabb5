// regsvr32.exe [/u] [/s] <library>: registers (or with /u unregisters) a COM library. The stand-in
// loads nothing; what a test looks at is the journal line with the arguments and the exit code:
//   1  no library named (a usage error of the real tool)
//   3  the library is not there (the real tool cannot load it)
//   0  otherwise, or the exit code and effects of the root's script for regsvr32.exe
// Switches are "/" and one letter ("/u", "/s", "/n", "/i") or "/i:" with a command line; the first
// other argument is the library, as one argv element, Windows text or native ("/..." included).

#include "registration_tool.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "standins/path_text.h"

namespace standin_tool {
namespace {

bool registration_switch(const std::string& argument) {
  if (argument.size() < 2 || argument[0] != '/') return false;
  if (argument.size() == 2) return true;
  return (argument[1] == 'i' || argument[1] == 'I') && argument[2] == ':';
}

}  // namespace

std::uint32_t registration_tool(tool_run& run) {
  constexpr std::uint32_t kUsageError = 1;
  constexpr std::uint32_t kLoadFailed = 3;
  for (const std::string& argument : run.arguments) {
    if (registration_switch(argument)) continue;
    std::error_code ec;
    const auto library = standins::path::from_windows(std::string_view(argument));
    if (library.empty() || !std::filesystem::is_regular_file(library, ec)) return kLoadFailed;
    return run.script ? run_script(run) : 0;
  }
  return kUsageError;
}

}  // namespace standin_tool
