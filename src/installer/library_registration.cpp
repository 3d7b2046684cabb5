// Registration of an installed COM library with the system's regsvr32.exe.
//
// The library path reaches regsvr32 as one argument: no quotes are added (the quotes a Windows
// command line would need are in the logged text only). regsvr32 loads the library and runs its
// code as this process's account, so the library must carry the product's own signature first. It
// loads it by its path, after the check: only a library that nobody but root can replace in
// between (the file and its folders up to the product's folder, root_only_path.h) is handed to
// it, and in the spelling that was judged (a native path in the letter case that opens), so that
// what regsvr32 loads is the file that was checked. Only exit code 0 counts as
// registered: regsvr32 reports a library it could not load or register with another code.

#include <optional>
#include <string>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "installer/installer.h"
#include "installer/root_only_path.h"
#include "logging/log.h"
#include "platform/platform_utils.h"
#include "platform/process.h"
#include "win/known_folders.h"

namespace norv::installer {

bool installer::_run_regsrv(const std::string& library_path, bool register_library) const {
  // The library as it was given, for the messages before it is judged.
  const std::string given = norv::filesystem::path(library_path).string();
  // An unresolved system folder leaves the bare name, which is looked for in the current folder.
  const std::string tool =
      (norv::filesystem::path(norv::util::platform::get_known_folder_path(win::FOLDERID_System, nullptr)) /
       "regsvr32.exe")
          .string();
  if (!norv::filesystem::exists(norv::filesystem::path(tool))) {
    NORV_LOG_ERROR("Failed to register/unregister DLL '%s' - regsvr32 not found!\n", given.c_str());
    return false;
  }
  // root_only_program and validate_executable log why they refuse a library themselves.
  // regsvr32 records the library for every later load by its path: no sticky folder's exception.
  const std::optional<std::string> judged = root_only_program(given, sticky_folders::refuse);
  if (!judged) {
    NORV_LOG_ERROR("Failed to register/unregister DLL '%s' - it can be replaced by other accounts!\n",
                   given.c_str());
    return false;
  }
  const std::string& library = *judged;
  if (!validate_executable(library, true)) return false;

  norv::platform::Process regsvr(tool);
  std::string command_line = "\"" + tool + "\"";
  if (!register_library) {
    regsvr.addArgument("/u");
    command_line.append(" /u");
  }
  regsvr.addArgument("/s");
  regsvr.addArgument(library);
  command_line.append(" /s \"").append(library).append("\"");
  NORV_LOG_INFO("Launching command: '%s'\n", command_line.c_str());

  if (!regsvr.spawn(false)) {
    NORV_LOG_ERROR("Failed to register/unregister DLL '%s' - regsvr32 couldn't spawn!\n", library.c_str());
    return false;
  }
  NORV_LOG_INFO("Waiting for status\n");
  const bool ended = regsvr.wait();
  const int exit_code = ended ? static_cast<int>(regsvr.getExitCode()) : -1;
  NORV_LOG_INFO("regsvr32 status is %d, return code %d\n", ended ? 1 : 0, exit_code);
  return ended && exit_code == 0;
}

}  // namespace norv::installer
