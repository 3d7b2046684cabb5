#include "installer/path_expansion.h"

#include <algorithm>

#include "platform/paths/placeholders.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

namespace installer_schema = norv::protocol::installer;

// Expanded text as a native path. Text that already starts with "/" comes from a folder of this
// machine ("{depot}\bin" gives "/…/D\bin"): only its backslashes change. Other text is Windows
// text (a drive letter, a rooted or relative path) and is converted where it enters.
std::string native_path_text(std::string text) {
  if (!text.empty() && text.front() == '/') {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
  return standins::path::from_windows(text).string();
}

// The built-in folders, "{depot}", then the caller's tags over them.
tag_map placeholders_for(const std::string& depot_folder, const tag_map& tags) {
  tag_map placeholders = norv::paths::placeholder_map();
  placeholders["{depot}"] = depot_folder;
  for (const auto& [key, value] : tags) placeholders[key] = value;
  return placeholders;
}

std::string expand_with(const std::string& text, const tag_map& placeholders) {
  return native_path_text(norv::paths::expand_placeholders(text, placeholders));
}

}  // namespace

std::string expand_installer_path(const std::string& text, const std::string& depot_folder,
                                  const tag_map& tags) {
  return expand_with(text, placeholders_for(depot_folder, tags));
}

installer_schema::CommandLine expand_command_line(const installer_schema::CommandLine& command,
                                                  const std::string& depot_folder, const tag_map& tags) {
  const tag_map placeholders = placeholders_for(depot_folder, tags);
  installer_schema::CommandLine expanded = command;
  expanded.set_executable(expand_with(command.executable(), placeholders));
  expanded.clear_arguments();
  for (const std::string& argument : command.arguments()) {
    if (!argument.empty() && argument.front() == '/')
      expanded.add_arguments(argument);
    else
      expanded.add_arguments(expand_with(argument, placeholders));
  }
  return expanded;
}

installer_schema::DriverPackage expand_driver_package(const installer_schema::DriverPackage& package,
                                                      const std::string& depot_folder) {
  const tag_map placeholders = placeholders_for(depot_folder, {});
  installer_schema::DriverPackage expanded = package;
  for (auto& driver : *expanded.mutable_drivers())
    driver.set_source(expand_with(driver.source(), placeholders));
  return expanded;
}

}  // namespace norv::installer
