#pragma once
// Paths that take text from a caller's tag. A caller's custom tag, and a detection tag that took
// its text (install_tag_map.h), may name any folder, one that every account may write included;
// the tag map's checks see each text alone. So an expanded path that took a caller's text is
// judged whole, after every tag is joined in:
//   - it holds no ".." element: two texts that each pass alone can form one ("{name}.{ext}" with
//     "." and "\x" gives "..\x");
//   - a command that runs with the installer's rights while nothing checks what it is handed (a
//     system tool that skips the signature check, an uninstall command that the product's
//     uninstaller runs later, a service) takes from a caller only one plain absolute path, or one
//     plain word ("8" for a port): a caller's text with "=", ";", a double quote, a wildcard, a pipe or
//     a list shape could make the tool read another path than the one judged. And that path must
//     be one that root alone can write (root_only_path.h): the executable or argument itself
//     when it is an absolute path, or the value of a "NAME=path" argument. It is judged in the
//     letter case it opens in, and the expansion hands on that spelling, so that what runs is
//     what was judged. What is recorded, registered or deferred runs later by that path, so it may
//     not rest on a sticky folder that others may write (a folder of root's in /tmp): that
//     folder's exception lasts only while the entry below it does. Only a tool started at once
//     may keep it. Caller text in an argument that names no absolute path but holds a
//     separator ("tmp/x.bat") is refused, since the tool would take it against a working folder
//     nobody checked.
// Switches ("/i") are never expanded, so they take no caller text.
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "installer/install_tag_map.h"
#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// How far a command is trusted with what a caller's text names.
enum class caller_text_trust {
  // Its program's signature was checked and it judges its own arguments: only ".." is refused.
  checked_program,
  // It runs with the installer's rights unchecked, later, by the paths recorded now (an uninstall
  // command, a service, a deferred launch): paths through caller text must also be writable by
  // root alone, resting on no sticky folder that others may write.
  root_command,
  // The same, started at once: a sticky folder's exception holds while it runs.
  root_command_started_now,
};

// A refused executable or argument: its expanded text and why, for the log.
struct caller_path_refusal {
  std::string expanded;
  std::string reason;
};

// A command as expand_command_line expands it, with each path that took caller text in the
// spelling that was judged; or why one of them was refused.
struct judged_command {
  norv::protocol::installer::CommandLine expanded;
  std::optional<caller_path_refusal> refusal;
};

// Whether expanding `text` with `depot_folder` and `tags` brings in a caller's text, directly or
// through the text of another placeholder.
bool takes_caller_text(const std::string& text, const std::string& depot_folder, const install_tags& tags);

// Expands `command` (as the manifest writes it) and judges each of its executable and arguments
// that took caller text by the rule for `trust`; the first refusal ends the judging. The
// root-alone check logs which file or folder it objects to.
judged_command expand_judged_command(const norv::protocol::installer::CommandLine& command,
                                     const std::string& depot_folder, const install_tags& tags,
                                     caller_text_trust trust);

// The refusal of expand_judged_command alone.
std::optional<caller_path_refusal> refused_caller_path(const norv::protocol::installer::CommandLine& command,
                                                       const std::string& depot_folder,
                                                       const install_tags& tags, caller_text_trust trust);

// A file entry's destination (as the manifest writes it) whose expansion took caller text and
// holds a ".." element, which would put the files beside the folder the manifest names; nothing
// when it passes.
std::optional<caller_path_refusal> refused_caller_destination(const std::string& destination,
                                                              const std::string& depot_folder,
                                                              const install_tags& tags);

}  // namespace norv::installer
