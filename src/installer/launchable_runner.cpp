// installer::_run_depot_launchables and _run_service: the launchable runner. Each launchable whose
// launch condition holds starts its Windows service, starts its program detached, or, for a
// Windows Installer command, is handed back to the caller as a deferred launch entry. A system tool
// that starts without the signature check gets only paths inside the folders its manifest names
// (system_command.h), and a path through a caller's text only as caller_paths.h allows, for a
// start at once or later (launch_checks.h: what is kept to start later may not rest on a sticky
// folder's exception); the checks are launch_checks.h's, which an install also makes before its
// first step.

#include <string>
#include <utility>

#include "installer/caller_paths.h"
#include "installer/command_line_text.h"
#include "installer/installer.h"
#include "installer/launch_checks.h"
#include "installer/launch_selection.h"
#include "installer/root_only_path.h"
#include "installer/service_installer.h"
#include "logging/log.h"
#include "platform/service_detection.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::CommandLine;

// A Windows Installer command put off until the caller runs its deferred-launch list, outside the
// installer's lock. It owns its expanded command line and refers to nothing of the installer.
class deferred_launch {
 public:
  deferred_launch(CommandLine command, bool as_console_user)
      : command_(std::move(command)), as_console_user_(as_console_user) {}

  void operator()(bool cancelled) const {
    if (cancelled) {
      NORV_LOG_INFO("Run Launchable cancelled.");
      return;
    }
    NORV_LOG_DEBUG("Launcher: launching command: %s\n", command_line_log_text(command_).c_str());
    installer::run_command_detached(command_, as_console_user_, /*wait=*/true);
  }

 private:
  CommandLine command_;
  bool as_console_user_;
};

// The file-name part of a manifest path, which may use either separator.
std::string file_name_of(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

bool installer::_run_depot_launchables(const std::vector<launchable>& launchables,
                                       const norv::protocol::updates::Depot& depot, const install_tags& tags,
                                       std::int32_t launch_kind, bool automatic,
                                       const deferred_launch_list& deferred_launches) {
  const bool as_service = norv::util::running_as_service();
  const bool quiet = options_.quiet.value_or(false);
  bool all_safe = true;
  NORV_LOG_DEBUG("Launcher: _run_depot_launchables for depot: %s\n", depot.name().c_str());
  for (const launchable& entry : launchables) {
    if (!launch_condition_met(entry.conditional_mask(), launch_kind, automatic)) {
      NORV_LOG_DEBUG("Launcher: skipping %s due to the conditional mask check mismatch\n",
                     entry.service().c_str());
      continue;
    }
    NORV_LOG_DEBUG("Launcher: launchable: %s. is quiet: %d\n", entry.ShortDebugString().c_str(),
                   quiet ? 1 : 0);
    if (!entry.service().empty() && !entry.as_console_user()) {
      NORV_LOG_DEBUG("Launcher: Going to _run_service for %s.\n", entry.service().c_str());
      _run_service(entry, tags);
      continue;
    }
    if (!entry.has_command() || entry.as_kernel()) continue;
    NORV_LOG_DEBUG("Launcher: Launchable has command and its kernel user.\n");
    // Quiet installs leave the product's agent alone (the name as the manifest writes it).
    if (quiet && file_name_of(entry.command().executable()) == "norvcorvidaplus_agent.exe") continue;

    const bool as_console_user = as_service && entry.as_console_user();
    NORV_LOG_DEBUG("Launcher: launching command: %s\n", command_line_log_text(entry.command()).c_str());
    const launch_time when =
        launch_time_of(entry, depot.local_folder(), tags.map, deferred_launches != nullptr);
    checked_launch checked = check_launch_command(entry.command(), depot.local_folder(), tags, when);
    if (checked.refusal) {
      NORV_LOG_ERROR("Launcher: not launching %s: %s\n", command_line_log_text(entry.command()).c_str(),
                     checked.refusal->c_str());
      all_safe = false;
      continue;
    }
    CommandLine command = std::move(checked.command);

    if (runs_as_installer_step(command)) {
      if (deferred_launches) {
        NORV_LOG_INFO("Run and wait for launchable in executor context for depot - %s, command: %s",
                      depot.name().c_str(), command_line_log_text(command).c_str());
        deferred_launches->emplace_back(deferred_launch(std::move(command), as_console_user));
        continue;
      }
      // Without a list the Windows Installer command runs now, and the next waits for its end.
      run_command_detached(command, as_console_user, /*wait=*/true);
      continue;
    }
    run_command_detached(command, as_console_user, /*wait=*/false);
  }
  return all_safe;
}

void installer::_run_service(const launchable& service, const install_tags& tags) {
  NORV_LOG_DEBUG("_run_service: %s\n", service.service().c_str());
  // No depot folder: the service runs the program its install step put in place. A service whose
  // path through a caller's text its install refused is not started either, even when the
  // manager knows one of that name.
  judged_command judged =
      expand_judged_command(service.command(), std::string(), tags, caller_text_trust::root_command);
  if (judged.refusal) {
    NORV_LOG_ERROR("Cannot run service '%s', because '%s' came through a caller's tag and %s!\n",
                   service.service().c_str(), judged.refusal->expanded.c_str(),
                   judged.refusal->reason.c_str());
    return;
  }
  const CommandLine& command = judged.expanded;
  if (!validate_executable(command.executable(), /*internal=*/true)) {
    NORV_LOG_ERROR("Cannot run service '%s', because it has invalid certificate or invalid metadata!\n",
                   service.service().c_str());
    return;
  }
  // The manager runs the service's recorded path: start it only while nobody but root can
  // replace the program there.
  if (!is_writable_by_root_alone(command.executable())) {
    NORV_LOG_ERROR("Cannot run service '%s', because its executable can be replaced by other accounts!\n",
                   service.service().c_str());
    return;
  }
  norv::windows::start_service(service.service());
}

}  // namespace norv::installer
