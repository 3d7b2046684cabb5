// Service and driver entries of a depot install: the depot's services are created in the Service
// Control Manager (or left to the launchable runner when they run as the console user) and
// recorded; its driver packages are only recorded, with their sources made real paths.

#include <string>
#include <utility>
#include <vector>

#include "installer/caller_paths.h"
#include "installer/command_line_text.h"
#include "installer/installer.h"
#include "installer/root_only_path.h"
#include "installer/service_installer.h"
#include "logging/log.h"

namespace norv::installer {

namespace schema = norv::protocol::installer;

bool installer::_install_service(const schema::Installer::Launchable& launchable, const install_tags& tags) {
  // A service runs as LocalSystem with the arguments recorded here: a path in them that came
  // through a caller's text must be one that only root can change, and is recorded in the
  // spelling that was judged. No depot folder: a service runs from where the files step installed
  // it, never from the depot.
  judged_command judged =
      expand_judged_command(launchable.command(), std::string(), tags, caller_text_trust::root_command);
  if (judged.refusal) {
    NORV_LOG_ERROR("Cannot install service '%s', because '%s' came through a caller's tag and %s!\n",
                   launchable.service().c_str(), judged.refusal->expanded.c_str(),
                   judged.refusal->reason.c_str());
    return false;
  }
  const schema::CommandLine& command = judged.expanded;
  if (!validate_executable(command.executable(), true)) {
    NORV_LOG_ERROR("Cannot install service '%s', because it has invalid certificate or invalid metadata!\n",
                   launchable.service().c_str());
    return true;
  }
  // The manager starts the service by its path whenever it likes, long after the check above:
  // only a file that nobody but root can replace is handed to it.
  if (!is_writable_by_root_alone(command.executable())) {
    NORV_LOG_ERROR("Cannot install service '%s', because its executable can be replaced by other accounts!\n",
                   launchable.service().c_str());
    return true;
  }
  if (!launchable.as_console_user()) {
    // A kernel driver is loaded from its file alone; a service process gets its arguments one by
    // one, so an argument holding a blank stays one argument.
    std::vector<std::string> argv = {command.executable()};
    if (!launchable.as_kernel())
      argv.insert(argv.end(), command.arguments().begin(), command.arguments().end());
    const std::string binary_path =
        launchable.as_kernel() ? command.executable() : command_line_string(command);
    norv::windows::install_service(launchable.service(), launchable.display_name(), binary_path,
                                   launchable.as_kernel(), argv);
  }
  // Recorded also when the manager refused it, so that an uninstall still stops and removes it.
  schema::Installation::Service& entry = *installation_.mutable_message().add_services();
  entry.set_service(launchable.service());
  entry.set_as_console_user(launchable.as_console_user());
  *entry.mutable_command() = command;
  return true;
}

void installer::_record_driver_packages(const norv::protocol::updates::Depot& depot,
                                        const schema::Installer& section) {
  for (const schema::DriverPackage& package : section.driver_packages()) {
    schema::DriverPackage expanded = expand_driver_package(package, depot.local_folder());
    NORV_LOG_INFO("Installing driver package %s...\n", expanded.package_name().c_str());
    *installation_.mutable_message().add_drivers() = std::move(expanded);
    _save_installation();
  }
}

bool installer::_install_services(const schema::Installer& section, const install_tags& tags) {
  bool all_allowed = true;
  for (const schema::Installer::Launchable& launchable : section.launchables())
    if (!launchable.service().empty() && !_install_service(launchable, tags)) all_allowed = false;
  return all_allowed;
}

}  // namespace norv::installer
