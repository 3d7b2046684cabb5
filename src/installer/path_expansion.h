#pragma once
// Expansion of the paths and command lines that a depot's manifest describes with placeholders
// ("{depot}\bin/tool.exe", "{backend_root}/x"): the placeholders are replaced, then the text is
// made a native path of this machine.
//
// A tag map holds placeholder keys with their braces ("{depot}") and their texts, walked in key
// order (byte order). Every expansion starts from the nine folders of norv::paths::placeholder_map,
// adds "{depot}" (the depot's local folder) and then the caller's tags, which replace a built-in
// of the same key. Only keys that are one whole placeholder ("{", ASCII letters, digits or "_",
// "}") replace text; any other key is ignored, so no tag rewrites the manifest's own text.
// Replacement resumes after each inserted text, so a text that holds its own key is inserted once
// and expansion ends for every input. Text in braces that is no key stays.
//
// The result is native path text: "\" becomes "/", and Windows text rooted at a drive
// ("C:\x", "D:\x") lands in the system root (standins::path::from_windows). Nothing is made
// absolute, "." and ".." stay.
//
// Stateless; any thread may call them.

#include <map>
#include <string>

#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

using tag_map = std::map<std::string, std::string>;

std::string expand_installer_path(const std::string& text, const std::string& depot_folder,
                                  const tag_map& tags);

// Whether path text has a ".." element, between either separator.
bool holds_parent_element(const std::string& text);

// Every placeholder an expansion with `depot_folder` and `tags` replaces, with its text: the nine
// folders, "{depot}", then `tags` over them.
tag_map expansion_placeholders(const std::string& depot_folder, const tag_map& tags);

// A copy of `command` with its executable and arguments expanded; `is_system` is kept. An argument
// that starts with "/" (a switch for a Windows tool, "/quiet") is copied as written.
norv::protocol::installer::CommandLine expand_command_line(
    const norv::protocol::installer::CommandLine& command, const std::string& depot_folder,
    const tag_map& tags);

// A copy of `package` whose drivers' `source` are expanded with the depot folder and no tags.
norv::protocol::installer::DriverPackage expand_driver_package(
    const norv::protocol::installer::DriverPackage& package, const std::string& depot_folder);

}  // namespace norv::installer
