// The host tools of the plug-in installer, as far as their effect on the machine goes:
//   VSTOInstaller.exe /install <manifest> /silent    registers the add-in in the caller's
//       uninstall entries: HKCU\...\Uninstall\<stem> with DisplayName <stem> and DisplayVersion
//       from the manifest's assemblyIdentity (else "1.0.0.0"); 0x80070002 without a manifest.
//   VSTOInstaller.exe /Uninstall <manifest> /silent  deletes that entry; 0x80070490 without one.
//   vstor_redist.exe /q                              records the runtime under HKLM; 5 (access
//       denied) when the caller is not elevated.
//   certmgr.exe -add <cer> -s -r localMachine <store>   adds the certificate to the machine's
//       store; 1 when the caller is not elevated or the certificate is unreadable.
//   rundll32.exe dfshim.dll CleanOnlineAppCache      empties the caller's ClickOnce cache,
//       AppData/Local/Apps/2.0.
// Switches are matched without regard to case.

#include "host_tools.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "standins/identity.h"
#include "standins/path_text.h"
#include "standins/registry_json.h"
#include "standins/utf.h"
#include "win/known_folders.h"
#include "win/registry.h"
#include "win/wintrust.h"

namespace standin_tool {
namespace {

constexpr std::uint32_t kFileNotFound = 0x80070002;  // HRESULT of ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kNotFound = 0x80070490;      // HRESULT of ERROR_NOT_FOUND
constexpr std::uint32_t kInvalidArgument = 0x80070057;
constexpr std::uint32_t kAccessDenied = 5;
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The argument after the switch `name`, if both are there.
std::optional<std::string> after_switch(const tool_run& run, const std::string& name) {
  for (std::size_t i = 0; i + 1 < run.arguments.size(); ++i)
    if (same_text(run.arguments[i], name)) return run.arguments[i + 1];
  return std::nullopt;
}

bool has_argument(const tool_run& run, const std::string& name) {
  return std::any_of(run.arguments.begin(), run.arguments.end(),
                     [&](const std::string& argument) { return same_text(argument, name); });
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// The version attribute of the manifest's first assemblyIdentity element, or "1.0.0.0".
std::string manifest_version(const std::string& manifest) {
  const auto element = manifest.find("assemblyIdentity");
  if (element == std::string::npos) return "1.0.0.0";
  const auto end = manifest.find('>', element);
  const auto attribute = manifest.find(" version=\"", element);
  if (attribute == std::string::npos || attribute > end) return "1.0.0.0";
  const auto first = attribute + 10;
  const auto last = manifest.find('"', first);
  if (last == std::string::npos || last == first) return "1.0.0.0";
  return manifest.substr(first, last - first);
}

bool key_exists(win::HKEY hive, const std::string& sub_key) {
  const auto wide = standins::utf::to_wide(sub_key);
  win::HKEY key = nullptr;
  if (!wide || win::RegOpenKeyExW(hive, wide->c_str(), 0, win::KEY_READ, &key) != 0) return false;
  win::RegCloseKey(key);
  return true;
}

}  // namespace

std::uint32_t vsto_installer(tool_run& run) {
  if (run.script) return run_script(run);
  const auto install = after_switch(run, "/install");
  const auto uninstall = after_switch(run, "/uninstall");
  if (!install && !uninstall) return kInvalidArgument;
  const auto manifest = standins::path::from_windows(std::string_view(install ? *install : *uninstall));
  const std::string stem = manifest.stem().string();
  if (stem.empty()) return kInvalidArgument;
  const std::string entry = std::string(kUninstallKey) + stem;

  if (install) {
    const auto content = read_file(manifest);
    if (!content) return kFileNotFound;
    standins::registry_json::import_json({{"HKCU\\" + entry,
                                           {{"DisplayName", {{"sz", stem}}},
                                            {"DisplayVersion", {{"sz", manifest_version(*content)}}}}}});
    return 0;
  }
  if (!key_exists(win::HKEY_CURRENT_USER, entry)) return kNotFound;
  const auto wide = standins::utf::to_wide(entry).value_or(L"");
  return win::RegDeleteTreeW(win::HKEY_CURRENT_USER, wide.c_str()) == 0 ? 0 : kAccessDenied;
}

std::uint32_t vsto_runtime_redist(tool_run& run) {
  if (run.script) return run_script(run);
  if (!standins::effective_account().elevated()) return kAccessDenied;
  standins::registry_json::import_json(
      {{"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
        "Microsoft Visual Studio 2010 Tools for Office Runtime (x64)",
        {{"DisplayVersion", {{"sz", "10.0.60910"}}}}}});
  return 0;
}

std::uint32_t certificate_manager(tool_run& run) {
  if (run.script) return run_script(run);
  const auto certificate_file = after_switch(run, "-add");
  if (!certificate_file || run.arguments.empty() || !standins::effective_account().elevated()) return 1;
  std::string store = run.arguments.back();
  std::transform(store.begin(), store.end(), store.begin(), [](unsigned char c) { return std::tolower(c); });
  if (store.empty() || !std::all_of(store.begin(), store.end(), [](char c) { return std::islower(c) != 0; }))
    return 1;
  const auto certificate = read_file(standins::path::from_windows(std::string_view(*certificate_file)));
  if (!certificate) return 1;
  return win::trust::add_to_store(store, *certificate) ? 0 : 1;
}

std::uint32_t rundll32(tool_run& run) {
  if (run.script) return run_script(run);
  if (!has_argument(run, "CleanOnlineAppCache")) return 0;
  wchar_t* local = nullptr;
  if (win::SHGetKnownFolderPath(win::FOLDERID_LocalAppData, 0, nullptr, &local) != 0) return 1;
  const auto folder = standins::utf::to_utf8(local).value_or("");
  win::CoTaskMemFree(local);
  if (folder.empty()) return 1;
  std::error_code ec;
  const std::filesystem::path cache = std::filesystem::path(folder) / "Apps" / "2.0";
  for (const auto& entry : std::filesystem::directory_iterator(cache, ec)) std::filesystem::remove_all(entry.path(), ec);
  return 0;
}

}  // namespace standin_tool
