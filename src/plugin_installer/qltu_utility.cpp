// The file and folder utilities of QLTU_Utility: the incoming plug-in version, shell folders and
// file deletion (the registry strings are in registry_strings.cpp, the formatters in
// wide_format.cpp).
#include "plugin_installer/qltu_utility.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "plugin_installer/plugin_folders.h"
#include "standins/utf.h"
#include "win/known_folders.h"

namespace {

constexpr std::wstring_view kVersionKeyword = L"PlugInVersion=";

// The first line of a file read as text (a CR before the line feed is not part of it), or
// nothing when not even one character can be read.
std::optional<std::string> ReadFirstTextLine(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::in);
  std::string line;
  if (!in || !std::getline(in, line) || (line.empty() && in.eof())) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::wstring GetIncomingPluginVersion() {
  NORV_LOG_INFO("GetIncomingPluginVersion()\n");
  std::wstring version;
  try {
    const std::filesystem::path version_file =
        std::filesystem::path(plugin_folders::DataFolder()) / "Plugins" / "PlugInVersion.ini";
    NORV_LOG_DEBUG("GetIncomingPluginVersion(): pathVersionFile = %s\n", version_file.c_str());
    if (!std::filesystem::exists(version_file)) {
      NORV_LOG_ERROR("ERROR: GetIncomingPluginVersion: can't find the version file at this path: [%s]\n",
                     version_file.c_str());
    } else {
      NORV_LOG_DEBUG("GetIncomingPluginVersion(): File Exist\n");
      const auto line = ReadFirstTextLine(version_file);
      if (!line) {
        NORV_LOG_ERROR("GetIncomingPluginVersion: ERROR: Failed ReadString()\n");
      } else {
        const std::wstring wide_line = standins::utf::to_wide(*line).value_or(L"");
        NORV_LOG_DEBUG("GetIncomingPluginVersion: strLine=[%ls]\n", wide_line.c_str());
        if (wide_line.find(kVersionKeyword) != std::wstring::npos) {
          version = wide_line.substr(kVersionKeyword.size());
          NORV_LOG_DEBUG("GetIncomingPluginVersion: strIncomingVersion=[%ls]\n", version.c_str());
        } else {
          NORV_LOG_ERROR("GetIncomingPluginVersion: ERROR: Not found keyword=[%ls]\n",
                         std::wstring(kVersionKeyword).c_str());
        }
      }
    }
  } catch (...) {
    NORV_LOG_ERROR("GetIncomingPluginVersion: EXCEPTION (all)\n");
  }
  NORV_LOG_DEBUG("GetIncomingPluginVersion: (return) ref version = [%ls]\n", version.c_str());
  return version;
}

std::wstring GetSpecialDirectory(int csidl) {
  NORV_LOG_INFO("GetSpecialDirectory()\n");
  std::wstring result;
  win::PIDLIST_ABSOLUTE list = nullptr;
  if (win::SHGetSpecialFolderLocation(nullptr, csidl, &list) >= 0 && list != nullptr) {
    wchar_t buffer[win::MAX_PATH] = {};
    if (win::SHGetPathFromIDListW(list, buffer)) result = buffer;
    win::CoTaskMemFree(list);
  }
  NORV_LOG_DEBUG("GetSpecialDirectory(): strMyDocumentsPath = %ls\n", result.c_str());
  return result;
}

bool DeleteFileIfItExists(const std::wstring& path) {
  NORV_LOG_INFO("DeleteFileIfItExists()\n");
  if (path.empty()) return true;
  const std::filesystem::path target(path);
  if (!std::filesystem::exists(std::filesystem::symlink_status(target))) return true;
  std::error_code error;
  norv::filesystem::remove(norv::filesystem::path(target), error);
  if (!error) return true;
  NORV_LOG_ERROR("DeleteFileIfItExists(): Error case\n");
  return false;
}
