#include "installer/path_expansion.h"

#include <algorithm>
#include <cctype>

#include "platform/paths/placeholders.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

namespace installer_schema = norv::protocol::installer;

// Whether `text` holds an address ("https://host/x", "--url=file:///x"): a scheme of two or more
// letters, digits, "+", "-" or "." that starts with a letter, then "://". A drive ("C://x") is
// one letter and no scheme.
bool holds_address(const std::string& text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
    std::size_t start = at;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) ||
                         text[start - 1] == '+' || text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    while (start < at && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    if (at - start >= 2) return true;
  }
  return false;
}

// Expanded text as a native path. Text that already starts with "/" comes from a folder of this
// machine ("{depot}\bin" gives "/…/D\bin"): only its backslashes change. Text that holds an
// address is no path and stays as it is, its "//" included. Other text is Windows text (a drive
// letter, a rooted or relative path) and is converted where it enters.
std::string native_path_text(std::string text) {
  if (!text.empty() && text.front() == '/') {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
  if (holds_address(text)) return text;
  return standins::path::from_windows(text).string();
}

std::string expand_with(const std::string& text, const tag_map& placeholders) {
  return native_path_text(norv::paths::expand_placeholders(text, placeholders));
}

}  // namespace

bool holds_parent_element(const std::string& text) {
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find_first_of("/\\", start);
    const auto length = end == std::string::npos ? std::string::npos : end - start;
    if (text.compare(start, length, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

tag_map expansion_placeholders(const std::string& depot_folder, const tag_map& tags) {
  tag_map placeholders = norv::paths::placeholder_map();
  placeholders["{depot}"] = depot_folder;
  for (const auto& [key, value] : tags) placeholders[key] = value;
  return placeholders;
}

std::string expand_installer_path(const std::string& text, const std::string& depot_folder,
                                  const tag_map& tags) {
  return expand_with(text, expansion_placeholders(depot_folder, tags));
}

installer_schema::CommandLine expand_command_line(const installer_schema::CommandLine& command,
                                                  const std::string& depot_folder, const tag_map& tags) {
  const tag_map placeholders = expansion_placeholders(depot_folder, tags);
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
  const tag_map placeholders = expansion_placeholders(depot_folder, {});
  installer_schema::DriverPackage expanded = package;
  for (auto& driver : *expanded.mutable_drivers())
    driver.set_source(expand_with(driver.source(), placeholders));
  return expanded;
}

}  // namespace norv::installer
