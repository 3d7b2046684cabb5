/*
 * Decides when a launchable's command starts and whether it may start at all. The time from
 * launch_time_of is an input to check_launch_command, because it sets how the paths of a program
 * without a signature check are judged. The checks run in order and the first refusal ends them,
 * leaving the result's command empty.
 */
#include "installer/launch_checks.h"

#include <utility>

#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "installer/caller_paths.h"
#include "installer/command_interpreter_tags.h"
#include "installer/launch_selection.h"
#include "installer/system_command.h"

namespace norv::installer {

bool runs_as_installer_step(const norv::protocol::installer::CommandLine& command) {
  if (!is_msiexec_command(command)) return false;
  const auto* flags = norv::util::feature_flags::features::instance();
  // Without a features instance the feature counts as on, the same as its default.
  return flags == nullptr || flags->is_enabled(norv::util::feature_flags::keys::rs_install_enabled, true);
}

launch_time launch_time_of(const norv::protocol::installer::Installer::Launchable& entry,
                           const std::string& depot_folder, const tag_map& tags, bool list_given) {
  if (entry.deferred()) return launch_time::later;
  // The expansion is done just when a list was given, and is needed because a tag can supply part
  // of the program's path.
  return list_given && runs_as_installer_step(expand_command_line(entry.command(), depot_folder, tags))
             ? launch_time::later
             : launch_time::now;
}

checked_launch check_launch_command(const norv::protocol::installer::CommandLine& written,
                                    const std::string& depot_folder, const install_tags& tags,
                                    launch_time when) {
  checked_launch result;
  if (const auto unsafe = tag_with_shell_syntax(written, tags.map)) {
    result.refusal = "the value of tag " + *unsafe + " holds shell syntax";
    return result;
  }
  const bool unchecked = skips_signature_check(expand_command_line(written, depot_folder, tags.map));
  // An unchecked program kept for later gets root_command; only one that starts now gets the
  // separate level.
  const caller_text_trust trust = !unchecked                   ? caller_text_trust::checked_program
                                  : when == launch_time::later ? caller_text_trust::root_command
                                                               : caller_text_trust::root_command_started_now;
  judged_command judged = expand_judged_command(written, depot_folder, tags, trust);
  if (judged.refusal) {
    result.refusal =
        "'" + judged.refusal->expanded + "' came through a caller's tag and " + judged.refusal->reason;
    return result;
  }
  if (unchecked) {
    if (const auto leaving = argument_leaving_its_folder(written, depot_folder, tags.map)) {
      result.refusal = "its argument " + *leaving + " leaves the folder of its placeholder";
      return result;
    }
  }
  // The judged spelling is handed on, not a new expansion, so that what starts is what was judged.
  result.command = std::move(judged.expanded);
  return result;
}

}  // namespace norv::installer
