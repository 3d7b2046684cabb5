// The file and folder utilities of QLTU_Utility: the incoming plug-in version, shell folders and
// file deletion (the registry strings are in registry_strings.cpp, the formatters in
// wide_format.cpp).
#include "plugin_installer/qltu_utility.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "plugin_installer/payload_check.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/plugin_version.h"
#include "standins/utf.h"
#include "win/known_folders.h"

namespace {

constexpr std::wstring_view kVersionKeyword = L"PlugInVersion=";
// How much of the version file is read: its first line is a keyword and a version of a few
// characters, and a file that is not short is no version file.
constexpr std::size_t kVersionFileBound = 4096;

// The first line of the file open at `fd` (a CR before the line feed is not part of it), read
// within kVersionFileBound bytes; nothing when not even one character can be read, or when the line
// runs past the bound.
std::optional<std::string> ReadFirstTextLine(int fd) {
  std::string text(kVersionFileBound, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  text.resize(size);
  const std::size_t end = text.find('\n');
  if (end == std::string::npos && size == kVersionFileBound) return std::nullopt;
  std::string line = text.substr(0, end);
  if (line.empty() && end == std::string::npos) return std::nullopt;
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
    if (!std::filesystem::exists(std::filesystem::symlink_status(version_file))) {
      NORV_LOG_ERROR("ERROR: GetIncomingPluginVersion: can't find the version file at this path: [%s]\n",
                     version_file.c_str());
    } else {
      NORV_LOG_DEBUG("GetIncomingPluginVersion(): File Exist\n");
      // The version decides what root replaces in every user's host applications: it is read only
      // from a payload file no other account could have put there or changed, and only from a
      // regular file, which no open or read waits on (payload_check.h).
      const std::optional<TrustedPayloadFile> checked =
          OpenTrustedPayloadFile(version_file.wstring(), PayloadFileKind::kData);
      const auto line = checked ? ReadFirstTextLine(checked->Descriptor()) : std::nullopt;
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
  // Only a value that every plug-in's comparison can use counts: anything else would judge an
  // installed plug-in current, or old after every upgrade, against a version nobody installs.
  if (!version.empty() && !ExactlyThreePartNumbers(version)) {
    NORV_LOG_ERROR("GetIncomingPluginVersion: ERROR: [%ls] is not a version of three numbers\n",
                   version.c_str());
    version.clear();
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
