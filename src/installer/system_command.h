#pragma once
// Commands that start without the signature check, and what they may be handed.
//
// A command that the manifest marks `is_system` skips the check only when its executable, made
// canonical, lies in the system folder, which only administrators write (msiexec.exe, cmd.exe).
// Such a tool then runs whatever it is handed as the installer's account, so a path it is handed
// must be the one the manifest names: an argument that starts with a placeholder
// ("{depot}\first.msi") must lie, made canonical (links and ".." resolved), inside the folder that
// placeholder names. A link that leads out of the depot folder, or ".." elements that climb out of
// it, would hand the tool a file that nobody checked.
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "installer/path_expansion.h"
#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// Whether the expanded `command` starts without the signature check.
bool skips_signature_check(const norv::protocol::installer::CommandLine& command);

// The first argument of `command`, as the manifest writes it, whose expansion (with
// `depot_folder` and `tags`, as expand_command_line expands it) leaves the folder its leading
// placeholder names; nothing when each stays inside. Switches ("/i"), arguments that start with
// no placeholder and placeholders whose text is no absolute folder ("{port}" = "8") name no
// folder and are not looked at.
std::optional<std::string> argument_leaving_its_folder(const norv::protocol::installer::CommandLine& command,
                                                       const std::string& depot_folder, const tag_map& tags);

}  // namespace norv::installer
