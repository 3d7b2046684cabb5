#pragma once
// The tag map of one depot install: the machine's nine path placeholders, the caller's custom
// tags, the installer-log folder and the install's time stamp, then one key per detection tag of
// the manifest (detection_tags.h). Uninstall commands, files, services and launchables of the
// install all expand their paths with it.
//
// Custom tags come from outside (any router client names them in a reinstall request), so they
// may only add placeholders, never change the manifest's text or climb out of a folder it names.
// Each of these is ignored and logged at warning level:
//   - a key that is not one whole placeholder ("{", ASCII letters, digits or "_", "}"): any other
//     key would rewrite manifest text ("/first.msi") or the start of a placeholder
//     ("{backend_root");
//   - a key that would replace "{depot}", a built-in folder or the installer's own keys;
//   - a text that holds a double quote or a control character;
//   - a text that holds "{" or "}" (it could form a placeholder with the text around it) or a ".."
//     path element (it could climb out of the folder the manifest puts it below).
// The keys that stay are marked as the caller's: a caller may name any folder with them, one that
// every account may write included, so what a command reaches through them is checked where the
// command is expanded (caller_paths.h). A text that is an absolute native path is stored in the
// letter case the file calls open it in ("<root>/programdata/kept" as "<root>/ProgramData/Kept"),
// so that every step that expands it uses that one spelling.
//
// Stateless; any thread may call it.

#include <set>
#include <string>

#include "installer/path_expansion.h"

namespace norv::installer {

// The tag map of one install with the keys whose text a caller chose: its custom tags, and the
// detection tags that took such a text (detection_tags.h keeps the marks as it settles the map).
// Built once by the install and handed, whole, to every step that expands with it.
struct install_tags {
  tag_map map;
  std::set<std::string> from_caller;  // keys of `map`
};

// The installer's own keys besides the nine folders.
inline constexpr const char* kInstallerLogTag = "{install_rs_installer_log}";
inline constexpr const char* kInstallTimeTag = "{install_curr_time}";

install_tags build_install_tag_map(const tag_map& custom_tags);

}  // namespace norv::installer
