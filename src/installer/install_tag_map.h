#pragma once
// The tag map of one depot install: the machine's nine path placeholders, the caller's custom
// tags, the installer-log folder and the install's time stamp, then one key per detection tag of
// the manifest (detection_tags.h). Uninstall commands, files, services and launchables of the
// install all expand their paths with it.
//
// Custom tags come from outside (a reinstall request names them), so they may only add keys: one
// that would replace "{depot}", a built-in folder or the installer's own keys is ignored, and so is
// one whose text holds a double quote or a control character; each is logged at warning level.
//
// Stateless; any thread may call it.

#include "installer/path_expansion.h"

namespace norv::installer {

// The installer's own keys besides the nine folders.
inline constexpr const char* kInstallerLogTag = "{install_rs_installer_log}";
inline constexpr const char* kInstallTimeTag = "{install_curr_time}";

tag_map build_install_tag_map(const tag_map& custom_tags);

}  // namespace norv::installer
