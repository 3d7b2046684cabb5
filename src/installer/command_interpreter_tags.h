#pragma once
// The guard for launchables started through the Windows command interpreter: after "cmd.exe /c"
// the interpreter reads its arguments as shell text, so a tag value that holds &, |, <, >, ^, %
// or a quote would add commands or redirections to what the manifest wrote. Tag values come from
// other applications' registry values and from callers' custom tags, so such a value stops the
// launch; the manifest's own text is trusted (it is signed with the depot).
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "installer/path_expansion.h"
#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// True when the executable text names "cmd.exe" (without regard to ASCII case, anywhere in the
// text, as is_msiexec_command reads it).
bool is_command_interpreter(const norv::protocol::installer::CommandLine& command);

// For a command-interpreter command as written in the manifest (before expansion): the key of
// the first tag that its arguments carry, directly or through another tag's value, whose value
// holds shell syntax. Nothing for any other command or when every carried value is plain.
std::optional<std::string> tag_with_shell_syntax(const norv::protocol::installer::CommandLine& command,
                                                 const tag_map& tags);

}  // namespace norv::installer
