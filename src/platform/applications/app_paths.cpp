// The executables registered under App Paths.

#include <string>
#include <vector>

#include "platform/applications/application_path.h"
#include "platform/applications/identifiers.h"
#include "platform/applications/scan_steps.h"
#include "platform/registry/registry.h"
#include "platform/text_conversion.h"
#include "standins/path_text.h"
#include "win/environment_strings.h"

namespace norv::util::application {
namespace {

constexpr const wchar_t* kAppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr const char* kAppPathsKeyText =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr win::DWORD kBufferCharacters = 512;

// An expansion that starts with a native folder ("%ProgramFiles%\App\app.exe" gives
// "<root>/Program Files\App\app.exe") is native text with Windows separators after it: they
// become "/" (from_windows leaves text that starts with "/" as it is). Other text stays for
// from_windows.
std::wstring windows_separators_to_native(std::wstring text) {
  if (text.starts_with(L'/'))
    for (auto& c : text)
      if (c == L'\\') c = L'/';
  return text;
}

}  // namespace

std::vector<std::string> read_app_paths(win::HKEY key, const std::string& key_text) {
  using norv::util::platform::utf8_to_wide;
  using norv::util::platform::wide_to_utf8;
  win::DWORD sub_keys = 0;
  if (win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) != win::ERROR_SUCCESS)
    sub_keys = 0;

  std::vector<std::string> names;
  for (win::DWORD index = 0; index < sub_keys; ++index) {
    wchar_t name[kBufferCharacters];
    win::DWORD length = kBufferCharacters;
    if (win::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        win::ERROR_SUCCESS)
      continue;
    names.push_back(wide_to_utf8(std::wstring(name, length)));
  }

  std::vector<std::string> paths;
  for (const std::string& name : names) {
    const std::string value = norv::util::registry::get_registry_string(key_text + "\\" + name, "", 0);
    if (value.empty()) continue;
    wchar_t expanded[kBufferCharacters];
    const win::DWORD size =
        win::ExpandEnvironmentStringsW(utf8_to_wide(value).c_str(), expanded, kBufferCharacters);
    if (size == 0 || size >= kBufferCharacters) continue;
    // Another product's Windows text becomes a native path of the root here; a network path has
    // no such form and is left out.
    const auto native = standins::path::from_windows(windows_separators_to_native(expanded));
    if (native.empty()) continue;
    paths.push_back(lowercase_ascii(native.string()));
  }
  return paths;
}

std::vector<std::string> application_path::get_app_paths() {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kAppPathsKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
    return {};
  std::vector<std::string> paths = read_app_paths(key, kAppPathsKeyText);
  win::RegCloseKey(key);
  return paths;
}

}  // namespace norv::util::application
