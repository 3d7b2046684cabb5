// The personalities of standin-tool by file name. Tools with a behaviour of their own (installers,
// certificate and registration tools, the command interpreter) join this table with the
// facilities they need; every other name is the generic helper.

#include <cstdio>
#include <map>

#include "command_interpreter.h"
#include "host_tools.h"
#include "registration_tool.h"
#include "tool_run.h"
#include "windows_installer.h"

namespace standin_tool {
namespace {

// The generic helper (norvtest_helper.exe, depot installers, ...): prints its argument count,
// then does what its script says, or ends with 0.
std::uint32_t generic_helper(tool_run& run) {
  std::printf("%zu\n", run.arguments.size());
  std::fflush(stdout);
  return run.script ? run_script(run) : 0;
}

}  // namespace

personality personality_for(const std::string& tool) {
  static const std::map<std::string, personality> personalities = {
      {"vstoinstaller.exe", vsto_installer},
      {"vstor_redist.exe", vsto_runtime_redist},
      {"certmgr.exe", certificate_manager},
      {"rundll32.exe", rundll32},
      {"regsvr32.exe", registration_tool},
      {"msiexec.exe", windows_installer},
      {"cmd.exe", command_interpreter},
  };
  const auto it = personalities.find(tool);
  return it == personalities.end() ? generic_helper : it->second;
}

}  // namespace standin_tool
