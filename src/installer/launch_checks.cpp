#include "installer/launch_checks.h"

#include <utility>

#include "installer/caller_paths.h"
#include "installer/command_interpreter_tags.h"
#include "installer/system_command.h"

namespace norv::installer {

checked_launch check_launch_command(const norv::protocol::installer::CommandLine& written,
                                    const std::string& depot_folder, const install_tags& tags) {
  checked_launch result;
  if (const auto unsafe = tag_with_shell_syntax(written, tags.map)) {
    result.refusal = "the value of tag " + *unsafe + " holds shell syntax";
    return result;
  }
  const bool unchecked = skips_signature_check(expand_command_line(written, depot_folder, tags.map));
  judged_command judged =
      expand_judged_command(written, depot_folder, tags,
                            unchecked ? caller_text_trust::root_command : caller_text_trust::checked_program);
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
  result.command = std::move(judged.expanded);
  return result;
}

}  // namespace norv::installer
