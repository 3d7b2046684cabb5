/*
 * Turns fixed Windows folder names into native wide paths: FromWindows converts the name and hands
 * the narrow result to Wide, while DataFolder passes its root to Wide directly.
 */
#include "plugin_installer/plugin_folders.h"

#include <string>

#include "platform/paths/paths.h"
#include "standins/path_text.h"
#include "standins/utf.h"

namespace plugin_folders {
namespace {

std::wstring FromWindows(const std::wstring& windows_text) {
  return Wide(standins::path::from_windows(windows_text).string());
}

}  // namespace

std::wstring Wide(const std::string& native) { return standins::utf::to_wide(native).value_or(L""); }

std::wstring DataFolder() { return Wide(norv::paths::plugin_payload_root()); }

std::wstring WindowsFolder() { return FromWindows(L"C:\\Windows"); }

std::wstring CepExtensionsFolder() {
  return FromWindows(L"C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions");
}

// The year goes in as it stands, with no range check: 2024 gives "Adobe Illustrator 2024".
std::wstring IllustratorPlugInsFolder(int year) {
  return FromWindows(L"C:\\Program Files\\Adobe\\Adobe Illustrator " + std::to_wstring(year) + L"\\Plug-ins");
}

// Any variant other than 1, not just 2, gives the CC folder.
std::wstring LightroomModulesFolder(int variant) {
  return FromWindows(variant == 1 ? L"C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Modules"
                                  : L"C:\\Program Files\\Adobe\\Adobe Lightroom Classic CC\\Modules");
}

}  // namespace plugin_folders
