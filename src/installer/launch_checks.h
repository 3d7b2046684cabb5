#pragma once
// The checks a launchable's program command passes before the runner starts it, in one place so
// that an install can judge its launchables before its first step as the runner judges them when
// it starts them:
//   - a cmd.exe command whose arguments carry a tag value with shell syntax
//     (command_interpreter_tags.h) is refused;
//   - a path through a caller's text must follow caller_paths.h, as a root command when the
//     program starts without the signature check: one started at once may rest on a sticky
//     folder's exception, one kept to start later (a launchable the manifest defers, a Windows
//     Installer command handed to a deferred-launch list) may not;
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

// When the runner starts a launchable's command.
enum class launch_time {
  now,    // as the runner reaches it
  later,  // from a copy kept until then: the install context's or a deferred-launch list's
};

// Whether the runner takes the expanded `command` for a step of the Windows Installer: a Windows
// Installer command while the feature "rs_install_enabled" is on (the default). Such a step goes
// to the caller's deferred-launch list when there is one; else it starts and is waited for.
bool runs_as_installer_step(const norv::protocol::installer::CommandLine& command);

// When the runner starts `entry` (a launchable that starts a program) of a depot whose folder is
// `depot_folder`: later when the manifest defers it, or when it is a Windows Installer step and
// the caller gave a deferred-launch list (`list_given`).
launch_time launch_time_of(const norv::protocol::installer::Installer::Launchable& entry,
                           const std::string& depot_folder, const tag_map& tags, bool list_given);

// Checks `written` (the command as the manifest writes it) expanded with `depot_folder` and `tags`,
// for a start at `when`.
checked_launch check_launch_command(const norv::protocol::installer::CommandLine& written,
                                    const std::string& depot_folder, const install_tags& tags,
                                    launch_time when);

}  // namespace norv::installer
