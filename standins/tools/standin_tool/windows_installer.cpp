// msiexec.exe, as far as the installer's manifests use it: a package named after /i, /package,
// /a, /f... (repair), /x or /uninstall (also with "-" for "/", in any case) must exist, else the
// run ends with 1619 (ERROR_INSTALL_PACKAGE_OPEN_FAILED) and a journal note. A product code
// ("{...}") stands for an installed product and is not looked up. Otherwise the root's script
// for msiexec.exe decides (its effects stand for what the package installs), or the run ends
// with 0.

#include "windows_installer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "standins/path_text.h"

namespace standin_tool {
namespace {

constexpr std::uint32_t kPackageOpenFailed = 1619;

std::string lower_text(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether `argument` is a switch that names a package or product next.
bool names_package(const std::string& argument) {
  if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) return false;
  const std::string name = lower_text(argument.substr(1));
  return name == "i" || name == "package" || name == "a" || name == "x" || name == "uninstall" ||
         name[0] == 'f';
}

// The text without one pair of surrounding double quotes.
std::string unquoted(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::uint32_t windows_installer(tool_run& run) {
  for (std::size_t i = 0; i < run.arguments.size(); ++i) {
    if (!names_package(run.arguments[i])) continue;
    const std::optional<std::string> package =
        i + 1 < run.arguments.size() ? std::optional(unquoted(run.arguments[i + 1])) : std::nullopt;
    if (package && !package->empty() && package->front() == '{') continue;  // a product code
    std::error_code ec;
    if (!package || package->empty() ||
        !std::filesystem::is_regular_file(standins::path::from_windows(std::string_view(*package)), ec)) {
      note(run, "package not found: " + package.value_or(""));
      return kPackageOpenFailed;
    }
  }
  return run.script ? run_script(run) : 0;
}

}  // namespace standin_tool
