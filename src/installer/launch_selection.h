#pragma once
// Which launchables and commands run: the launch condition of a launchable's mask, recognition of
// Windows Installer commands, the check that stops launchables of an integration installed without
// a plug-in folder, and the two text helpers those rules use (also used for brand names).
//
// Stateless; any thread may call them.

#include <cstdint>
#include <set>
#include <string>

#include "installer/path_expansion.h"
#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// Why launchables run: 0 install, 1 update, 2 restart; any other value is an unnamed kind.
inline constexpr std::int32_t kLaunchKindInstall = 0;
inline constexpr std::int32_t kLaunchKindUpdate = 1;
inline constexpr std::int32_t kLaunchKindRestart = 2;

// Whether a launchable with `conditional_mask` runs for `launch_kind` started manually or
// automatically: UNCONDITIONAL always; otherwise the mask must hold both the kind's bit and the
// origin's bit. For an unnamed kind only UNCONDITIONAL runs.
bool launch_condition_met(std::int32_t conditional_mask, std::int32_t launch_kind, bool is_automatic);

// True when the executable names "msiexec.exe", or names "cmd.exe" and one argument names
// "msiexec.exe" (both without regard to ASCII case, anywhere in the text).
bool is_msiexec_command(const norv::protocol::installer::CommandLine& command);

// True when the file groups hold "integration_install" and the tags hold "{plugin_path}" with an
// empty text (an absent key is not empty).
bool is_integration_install_without_plugin_path(const std::set<std::string>& file_groups,
                                                const tag_map& tags);

// A copy of `text` with every occurrence of `from` replaced by `to`; the search goes on after the
// inserted text, so a `to` that holds `from` is not replaced again. An empty `from` changes nothing.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

// A copy with the ASCII capitals A to Z made small; every other byte stays.
std::string to_lower(const std::string& text);

}  // namespace norv::installer
