#pragma once
// Paths that take text from a caller's tag. A caller's custom tag, and a detection tag that took
// its text (install_tag_map.h), may name any folder, one that every account may write included;
// the tag map's checks see each text alone. So an expanded path that took a caller's text is
// judged whole, after every tag is joined in:
//   - it holds no ".." element: two texts that each pass alone can form one ("{name}.{ext}" with
//     "." and "\x" gives "..\x");
//   - a command that runs with the installer's rights while nothing checks what it is handed (a
//     system tool that skips the signature check, an uninstall command that the product's
//     uninstaller runs later, a service) takes caller text only in a path that root alone can
//     write (root_only_path.h): the executable or argument itself when it is an absolute path, or
//     the value of a "NAME=path" argument. Caller text in an argument that names no absolute path
//     but holds a separator ("tmp/x.bat") is refused, since the tool would take it against a
//     working folder nobody checked; a plain word ("8" for a port) names no path and passes.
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
  // It runs with the installer's rights unchecked: paths through caller text must also be
  // writable by root alone.
  root_command,
};

// A refused executable or argument: its expanded text and why, for the log.
struct caller_path_refusal {
  std::string expanded;
  std::string reason;
};

// Whether expanding `text` with `depot_folder` and `tags` brings in a caller's text, directly or
// through the text of another placeholder.
bool takes_caller_text(const std::string& text, const std::string& depot_folder, const install_tags& tags);

// The first of `command`'s executable and arguments, as the manifest writes them, whose expansion
// (as expand_command_line expands it) took caller text and breaks the rule for `trust`; nothing
// when each passes. The root-alone check logs which file or folder it objects to.
std::optional<caller_path_refusal> refused_caller_path(const norv::protocol::installer::CommandLine& command,
                                                       const std::string& depot_folder,
                                                       const install_tags& tags, caller_text_trust trust);

}  // namespace norv::installer
