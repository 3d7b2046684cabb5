#include "installer/system_command.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "installer/depot_paths.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

// `path` with links and "." and ".." resolved; a missing tail is kept as written. Nothing when the
// path cannot be examined.
std::optional<norv::filesystem::path> canonical_form(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error || resolved.empty()) return std::nullopt;
  return norv::filesystem::path(std::move(resolved));
}

// The placeholder an argument starts with ("{depot}" of "{depot}\x.msi"), if any.
std::optional<std::string> leading_placeholder(const std::string& argument) {
  if (argument.empty() || argument.front() != '{') return std::nullopt;
  const auto close = argument.find('}');
  if (close == std::string::npos) return std::nullopt;
  std::string key = argument.substr(0, close + 1);
  if (!norv::paths::is_placeholder_key(key)) return std::nullopt;
  return key;
}

}  // namespace

bool skips_signature_check(const norv::protocol::installer::CommandLine& command) {
  if (!command.is_system()) return false;
  const auto folder = canonical_form(norv::paths::system_dir());
  const auto file = canonical_form(standins::path::from_windows(std::string_view(command.executable())));
  // The executable itself lies below the folder, never the folder itself.
  return folder && file && *file != *folder && lies_within(*folder, *file);
}

std::optional<std::string> argument_leaving_its_folder(const norv::protocol::installer::CommandLine& command,
                                                       const std::string& depot_folder, const tag_map& tags) {
  for (const std::string& argument : command.arguments()) {
    const auto key = leading_placeholder(argument);
    if (!key) continue;
    const std::filesystem::path folder_text(expand_installer_path(*key, depot_folder, tags));
    if (!folder_text.is_absolute()) continue;
    const auto folder = canonical_form(folder_text);
    const auto target = canonical_form(expand_installer_path(argument, depot_folder, tags));
    if (!folder || !target || !lies_within(*folder, *target)) return argument;
  }
  return std::nullopt;
}

}  // namespace norv::installer
