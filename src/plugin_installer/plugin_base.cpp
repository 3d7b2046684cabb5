/*
 * Carries the steps that concrete plug-ins share: deciding on and running an upgrade, finding an
 * add-in's uninstall entry in the registry, testing folders and comparing versions. Upgrade asks
 * the derived class's IsUpgradeNeeded first and hands over to ReplaceInstalledVersion only on a
 * clear yes, which in turn calls the derived UnInstall, IsInstalled and Install. The registry scan
 * goes from ScanForInstalledAddIn to QueryKey and depends on two fields: m_strUserSid, filled by
 * the constructor, and m_strAddInName, which must be set before the scan. Its results come back
 * partly as a return value and partly in m_strInstalledVersion.
 */
#include "plugin_installer/plugin_base.h"

#include <cwctype>
#include <filesystem>
#include <string>

#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/plugin_presence.h"
#include "plugin_installer/qltu_utility.h"
#include "win/timing.h"

namespace {

constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr win::DWORD kNameBufferUnits = 512;
constexpr win::DWORD kClassBufferUnits = 260;
// The pause between the uninstall and the install of an upgrade, so that the host lets go of
// the removed files.
constexpr win::DWORD kUpgradePauseMs = 400;

}  // namespace

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  // Equal lengths are required before the loop, which indexes both strings by the size of the
  // first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  return true;
}

CPlugInBase::CPlugInBase() : m_strDataFolder(plugin_folders::DataFolder()) {
  std::wstring sid;
  // When the look-up finds no user the field stays empty, and ScanForInstalledAddIn then reads
  // HKEY_CURRENT_USER instead of HKEY_USERS.
  if (!GetCurrentUserSid(sid).empty()) m_strUserSid = sid;
}

CPlugInBase::~CPlugInBase() = default;

int CPlugInBase::Upgrade(const std::wstring& incoming_version, bool bSilent) {
  NORV_LOG_INFO("CPlugInBase::Upgrade()\n");
  NORV_LOG_DEBUG("Upgrading plug-in with guid %ls\n", m_strGuid.c_str());
  const int unchanged = bSilent ? SUCCESS : UPGRADE_SKIPPED;
  const int needed = IsUpgradeNeeded(incoming_version);
  if (needed == INCOMING_VERSION_UNREADABLE || needed == INSTALLED_VERSION_UNREADABLE) {
    // Without both versions, an installed plug-in is neither judged current nor replaced: the
    // payload may be damaged, or what stands is not what its version check expects. The upgrade has
    // failed, and the plug-in stays as it stands.
    NORV_LOG_ERROR("Upgrade: the %s version could not be read, the %ls plug-in is not upgraded\n",
                   needed == INCOMING_VERSION_UNREADABLE ? "incoming" : "installed",
                   GetDisplayName().c_str());
    return COPY_FAILED;
  }
  // An absent plug-in and one already at the incoming version both end here, with nothing removed.
  if (needed != UPGRADE_NEEDED) {
    NORV_LOG_DEBUG("Upgrade: plugin not installed\n");
    return unchanged;
  }
  NORV_LOG_DEBUG("Upgrade: found installed plugin\n");
  if (const int result = ReplaceInstalledVersion(incoming_version); result != SUCCESS) return result;
  // A plug-in with bit 4 answers 4 after a silent upgrade and 0 after a normal one. Failure codes
  // have already returned above, so the bit stands for success only.
  return bSilent ? static_cast<int>(m_nPlugInBit) : SUCCESS;
}

int CPlugInBase::ReplaceInstalledVersion(const std::wstring& /*incoming_version*/) {
  if (const int result = UnInstall(); result != SUCCESS) {
    NORV_LOG_ERROR("Upgrade: failed to uninstall plugin\n");
    // An uninstall can fail after the plug-in is gone (a file beside it still in use). The incoming
    // version is installed all the same, so that the host does not lose the plug-in, and the upgrade
    // answers the uninstall's failure. No installer runs over what still stands.
    if (!IsInstalled()) {
      win::Sleep(kUpgradePauseMs);
      NORV_LOG_DEBUG("Upgrade: installing the incoming version beside what the uninstall left\n");
      Install(true);
    }
    return result;
  }
  win::Sleep(kUpgradePauseMs);
  NORV_LOG_DEBUG("Upgrade: UnInstalled plugin\n");
  return Install(true);
}

bool CPlugInBase::HasAnythingToUnInstall() { return IsInstalled(); }

std::wstring CPlugInBase::ScanForInstalledAddIn() {
  NORV_LOG_INFO("CPlugInBase::ScanForInstalledAddIn()\n");
  const win::HKEY root = m_strUserSid.empty() ? win::HKEY_CURRENT_USER : win::HKEY_USERS;
  const std::wstring key_path = m_strUserSid.empty() ? kUninstallKey : m_strUserSid + L"\\" + kUninstallKey;
  win::HKEY key = nullptr;
  // A missing key returns before QueryKey runs, so m_strInstalledVersion keeps whatever an earlier
  // scan stored.
  if (win::RegOpenKeyExW(root, key_path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return {};
  std::wstring subkey;
  QueryKey(subkey, key);
  win::RegCloseKey(key);
  // QueryKey gives only the subkey's own name, so the parent path is put back in front. The root
  // is not part of the text: whoever opens the path must choose it by the same test on
  // m_strUserSid.
  return subkey.empty() ? std::wstring() : key_path + L"\\" + subkey;
}

std::wstring CPlugInBase::GetOfficeGuid() { return {}; }

void CPlugInBase::QueryKey(std::wstring& name, win::HKEY key) {
  NORV_LOG_INFO("CPlugInBase::QueryKey()\n");
  name.clear();
  wchar_t key_class[kClassBufferUnits] = {};
  win::DWORD class_size = kClassBufferUnits;
  win::DWORD subkeys = 0;
  win::DWORD values = 0;
  win::RegQueryInfoKeyW(key, key_class, &class_size, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                        nullptr, nullptr, nullptr);

  if (subkeys > 0) {
    NORV_LOG_DEBUG("Number of subkeys: %d\n", static_cast<int>(subkeys));
    for (win::DWORD index = 0; index < subkeys; ++index) {
      wchar_t subkey[kNameBufferUnits] = {};
      // The size is both input and output: the call replaces the buffer's capacity with the length
      // of the name, so it must be reset for each entry or a longer name after a short one would
      // not fit.
      win::DWORD size = kNameBufferUnits;
      if (win::RegEnumKeyExW(key, index, subkey, &size, nullptr, nullptr, nullptr, nullptr) !=
          win::ERROR_SUCCESS)
        continue;
      NORV_LOG_DEBUG("(%d) %ls\n", static_cast<int>(index + 1), subkey);
      if (ReadRegistryString(key, subkey, L"DisplayName") == m_strAddInName) {
        name = subkey;
        // Written only on a match, while the name is cleared at the start. After a scan without a
        // match the version may be an older one, so check the name before using it.
        m_strInstalledVersion = ReadRegistryString(key, subkey, L"DisplayVersion");
        break;
      }
    }
  }
  // The values are listed for the log alone and affect neither the name nor the version.
  if (values > 0) {
    NORV_LOG_DEBUG("Number of values: %d\n", static_cast<int>(values));
    for (win::DWORD index = 0; index < values; ++index) {
      wchar_t value[kNameBufferUnits] = {};
      win::DWORD size = kNameBufferUnits;
      if (win::RegEnumValueW(key, index, value, &size, nullptr, nullptr, nullptr, nullptr) !=
          win::ERROR_SUCCESS)
        continue;
      NORV_LOG_DEBUG("(%d) %ls\n", static_cast<int>(index + 1), value);
    }
  }
}

bool CPlugInBase::IsValidDirectoryPath(const std::wstring& path) {
  NORV_LOG_INFO("CPlugInBase::IsValidDirectoryPath()\n");
  std::wstring tested = path;
  if (tested.size() > 1 && tested.back() == L'*' &&
      (tested[tested.size() - 2] == L'\\' || tested[tested.size() - 2] == L'/'))
    tested.pop_back();
  return std::filesystem::is_directory(std::filesystem::path(tested));
}

bool CPlugInBase::IsInstalledPlugInFolder(const std::wstring& plugin_folder, bool* looked_at) {
  const std::filesystem::path folder(plugin_folder);
  // The path is split into host folder and plug-in name, so "host/extensions/plug" is looked up as
  // "plug" in "host/extensions". It must not end in a separator: the name would then be empty and
  // the plug-in folder itself would be taken for the host.
  const copy_into_place::PlugInPresence presence = copy_into_place::FindInstalledPlugIn(
      norv::filesystem::path(folder.parent_path()), folder.filename().string());
  if (looked_at != nullptr) *looked_at = presence.why_not_looked_at.empty();
  if (!presence.why_not_looked_at.empty())
    NORV_LOG_ERROR("CPlugInBase::IsInstalledPlugInFolder: nothing at %ls counts as installed: %s\n",
                   plugin_folder.c_str(), presence.why_not_looked_at.c_str());
  return presence.installed;
}

int CPlugInBase::CompareVersions(const char* who, const std::wstring& installed_text,
                                 const std::optional<VersionNumbers>& installed,
                                 const std::wstring& incoming_version) {
  // The installed version is judged first, so when neither can be read the answer is
  // INSTALLED_VERSION_UNREADABLE.
  if (!installed) {
    NORV_LOG_ERROR("%s: IsUpgradeNeeded: the installed version [%ls] is not a version of three numbers\n",
                   who, installed_text.c_str());
    return INSTALLED_VERSION_UNREADABLE;
  }
  const auto incoming = ExactlyThreePartNumbers(incoming_version);
  if (!incoming) return INCOMING_VERSION_UNREADABLE;
  // Only equality counts, not which version is newer: with 2.0.100 installed and 2.0.52 incoming
  // the answer is UPGRADE_NEEDED, and the older version replaces the newer one.
  const bool equal = *installed == *incoming;
  const int result = equal ? UPGRADE_NOT_NEEDED : UPGRADE_NEEDED;
  NORV_LOG_DEBUG("%s: IsUpgradeNeeded: versions: prev, incoming; force upgrade, result = %ls, %ls, %d, %d\n",
                 who, installed_text.c_str(), incoming_version.c_str(), equal ? 0 : 1, result);
  return result;
}

int CPlugInBase::SendNotification(std::uint32_t /*code*/) {
  NORV_LOG_INFO("CPlugInBase::SendNotification()\n");
  return NOTIFICATION_SENT;
}
