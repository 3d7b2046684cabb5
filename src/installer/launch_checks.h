#pragma once
// The checks a launchable's program command passes before the runner starts it, in one place so
// that an install can judge its launchables before its first step as the runner judges them when
// it starts them:
//   - a cmd.exe command whose arguments carry a tag value with shell syntax
//     (command_interpreter_tags.h) is refused;
//   - a path through a caller's text must follow caller_paths.h, as a root command when the
//     program starts without the signature check;
//   - such an unchecked system tool gets only paths inside the folders its placeholders name
//     (system_command.h).
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "installer/install_tag_map.h"
#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// A launchable's command, expanded (each path through a caller's text in the spelling that was
// judged), or why it must not start ("its argument X leaves the folder of its placeholder").
struct checked_launch {
  norv::protocol::installer::CommandLine command;
  std::optional<std::string> refusal;
};

// Checks `written` (the command as the manifest writes it) expanded with `depot_folder` and `tags`.
checked_launch check_launch_command(const norv::protocol::installer::CommandLine& written,
                                    const std::string& depot_folder, const install_tags& tags);

}  // namespace norv::installer
