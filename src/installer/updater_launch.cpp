/*
 * Looks up the installer command of the next depository, checks its executable, appends the
 * caller's arguments and spawns it. One process object carries the launch through these steps: the
 * lookup fills it in, the check reads its executable path, and the arguments are added before the
 * spawn. A failed lookup, check or spawn returns false.
 */
#include "installer/updater_launch.h"

#include "config/application/product_configuration.h"
#include "installer/executable_check.h"
#include "installer/manifest_loading.h"
#include "logging/log.h"
#include "pipeline/impl/pipeline.h"
#include "platform/process.h"
#include "win/last_error.h"

namespace norv::installer {

bool launch_updater_install_with_argument(const char* argument, bool is_automatic) {
  NORV_LOG_INFO("Launching updater installer...\n");
  norv::platform::Process process;
  const auto next = [] {
    norv::pipeline::pipeline pipeline(norv::configuration::application::make_pipeline_configuration());
    return pipeline.get_next_depository();
  }();
  if (!find_installer(next, process)) return false;

  const auto checked = open_checked_executable(process.getExecutablePath(), false);
  if (!checked) {
    NORV_LOG_ERROR(
        "Updater installer cannot be launched due to certificate validation failure! Executable: '%s'\n",
        process.getExecutablePath().c_str());
    return false;
  }
  if (argument != nullptr) process.addArgument(argument);
  if (is_automatic) process.addArgument("--auto");
  NORV_LOG_INFO(" running [%s]...\n", process.getCommandLine().c_str());

  // The spawn gets the descriptor of the file that was checked, so a file renamed over the path in
  // between is not what runs.
  process.setExecutableDescriptor(checked->descriptor());
  if (!process.spawn(true)) {
    NORV_LOG_ERROR("Updater installer could not be started: %d\n", static_cast<int>(win::GetLastError()));
    return false;
  }
  return true;
}

bool launch_updater_install(bool is_automatic) {
  return launch_updater_install_with_argument(nullptr, is_automatic);
}

}  // namespace norv::installer
