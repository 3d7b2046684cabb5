#include "plugin_installer/lightroom_plugin.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/filesystem/descriptor_path.h"
#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/installed_file.h"
#include "plugin_installer/plugin_file_text.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/plugin_version.h"
#include "plugin_installer/qltu_utility.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;

constexpr const wchar_t* kLightroomGuid = L"d53155da84dfb749";
constexpr int kVariants[] = {1, 2};

constexpr const char* kPlugInName = "NorvCorvidaPlusLrC.lrplugin";

std::wstring ModulesFolder(int variant) {
  return plugin_folders::LightroomModulesFolder(variant == 1 ? 1 : 2);
}
std::wstring PlugInFolder(int variant) {
  return ModulesFolder(variant) + L"/" + plugin_folders::Wide(kPlugInName);
}

// The number behind `key`, found from `from`, up to the next ","; the key's position too.
struct Field {
  std::size_t key_position;
  std::wstring value;
};
std::optional<Field> FindField(const std::wstring& text, std::wstring_view key, std::size_t from) {
  const std::size_t position = text.find(key, from);
  if (position == std::wstring::npos) return std::nullopt;
  const std::size_t start = position + key.size();
  const std::size_t comma = text.find(L',', start);
  if (comma == std::wstring::npos) return std::nullopt;
  return Field{position, text.substr(start, comma - start)};
}

// A field's value without the blanks Lua allows around it ("major=7 ,").
std::wstring Trimmed(const std::wstring& value) {
  const std::size_t first = value.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  return value.substr(first, value.find_last_not_of(L" \t") - first + 1);
}

}  // namespace

CLightRoomPlugIn::CLightRoomPlugIn() {
  m_strGuid = kLightroomGuid;
  m_nPlugInBit = LIGHTROOM_PLUGIN_BIT;
  m_bAdminOnly = 1;
}

CLightRoomPlugIn::~CLightRoomPlugIn() = default;

bool CLightRoomPlugIn::IsThisYou(const std::wstring& guid) {
  NORV_LOG_INFO("CLightRoomPlugIn::IsThisYou()\n");
  m_strRequestedGuid = guid;
  return EqualNoCase(guid, m_strGuid);
}

bool CLightRoomPlugIn::IsInstalled() {
  NORV_LOG_INFO("CLightRoomPlugIn::IsInstalled()\n");
  // An upgrade killed in a variant's commit may have left its name free for a moment: the commit
  // is finished or rolled back first, so that the answer is about the whole old or new plug-in.
  for (const int variant : kVariants) SettleInterruptedCopies(variant);
  return IsInstalledPlugInFolder(PlugInFolder(1)) || IsInstalledPlugInFolder(PlugInFolder(2));
}

bool CLightRoomPlugIn::HasAnythingToUnInstall() {
  NORV_LOG_INFO("CLightRoomPlugIn::HasAnythingToUnInstall()\n");
  return IsInstalled();
}

bool CLightRoomPlugIn::IsInstalledLightroomPlugin(int variant) {
  NORV_LOG_INFO("CLightRoomPlugIn::IsInstalledLightroomPlugin()\n");
  return IsInstalledPlugInFolder(PlugInFolder(variant));
}

int CLightRoomPlugIn::CustomProcessingForAdobeApps(int variant, WhenInstalled when_installed) {
  NORV_LOG_INFO("CLightRoomPlugIn::CustomProcessingForAdobeApps()\n");
  const int copied = CopyDirectory(m_strDataFolder + L"/Plugins/LightroomClassic/*", PlugInFolder(variant),
                                   variant, when_installed);
  NORV_LOG_INFO("CLightRoomPlugIn::CustomProcessingForAdobeApps: Lightroom lua file copy result = %x\n",
                static_cast<unsigned>(copied));
  if (copied == SUCCESS || copied == EXTENSION_DELETE_FAILED) return copied;
  return PLUGIN_FILE_COPY_FAILED;
}

bool CLightRoomPlugIn::ModulesFolderCanBeUsed(int variant) {
  const copy_into_place::HostFolder modules = copy_into_place::OpenHostFolder(
      norv::filesystem::path(ModulesFolder(variant)), copy_into_place::WhenMissing::kJudge);
  const bool usable = modules.fd.valid() || modules.missing;
  if (!usable)
    NORV_LOG_ERROR("LightRoom: %ls is left out: its Modules folder cannot be used: %s\n",
                   PlugInFolder(variant).c_str(), modules.Why().c_str());
  return usable;
}

int CLightRoomPlugIn::Install(bool bUpgrade) {
  NORV_LOG_INFO("CLightRoomPlugIn::Install()\n");
  for (const int variant : kVariants) SettleInterruptedCopies(variant);
  int result = SUCCESS;
  for (const int variant : kVariants) {
    if (IsInstalledLightroomPlugin(variant)) continue;
    NORV_LOG_DEBUG("LightRoom PlugIn::Install: not installed, proceeding with installation\n");
    NORV_LOG_DEBUG("LightRoom PlugIn::Install: requested guid = %ls, Result = %d\n",
                   m_strRequestedGuid.c_str(), result);
    const int copied = CustomProcessingForAdobeApps(variant);
    NORV_LOG_DEBUG("LightRoom PlugIn::Install: CustomProcessingForAdobeApps returned %d\n", copied);
    // The plug-in is installed only when every variant is: the first variant that failed gives the
    // result, and a variant copied after it stays.
    if (result == SUCCESS) result = copied;
  }
  NORV_LOG_DEBUG("LightRoom PlugIn::Install: bUpgrade = %d\n", static_cast<int>(bUpgrade));
  if (!bUpgrade)
    SendStatusIfNotifierExists(m_strRequestedGuid,
                               result != SUCCESS ? PluginInstallerStatus::PLUGIN_INSTALL_FAILED
                                                 : PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED,
                               L"CLightRoomPlugIn::Install", PluginInstallerStatus::INSTALL, PlugInFolder(1),
                               IntegrationKey::FILE, 5);
  return result;
}

int CLightRoomPlugIn::UnInstall() {
  NORV_LOG_INFO("CLightRoomPlugIn::UnInstall()\n");
  for (const int variant : kVariants) SettleInterruptedCopies(variant);
  int result = SUCCESS;
  bool any = false;
  for (const int variant : kVariants) {
    const std::wstring folder = PlugInFolder(variant);
    if (!IsValidDirectoryPath(folder)) continue;
    any = true;
    // Removed only from a Modules folder that no other account can change, through its descriptor
    // and never through a link: elsewhere that account could have root remove what a link it
    // planted leads to.
    const copy_into_place::HostRemoval removal = copy_into_place::RemoveFromHostFolder(
        norv::filesystem::path(ModulesFolder(variant)), kPlugInName, copy_into_place::Entry::kTree);
    if (!removal.name_free) {
      NORV_LOG_ERROR("LightRoom PlugIn::UnInstall: %ls not removed: %s\n", folder.c_str(),
                     removal.why.c_str());
      NORV_LOG_ERROR("LightRoom PlugIn::UnInstall: failed to delete path %ls\n", folder.c_str());
      // Lightroom Classic still loads a plug-in that stands at its name: the uninstall failed, and
      // the other variant is still worked on. What stands in a refused Modules folder does not
      // count as installed and fails nothing.
      if (!removal.refused) result = EXTENSION_DELETE_FAILED;
    } else {
      // Set aside whole, its name free: Lightroom Classic no longer finds it, and what could not be
      // removed yet under the private name goes in a later run.
      if (removal.error)
        NORV_LOG_WARN(
            "LightRoom PlugIn::UnInstall: %ls is gone from its name; the rest is removed later: %s\n",
            folder.c_str(), removal.why.c_str());
      NORV_LOG_DEBUG("LightRoom PlugIn::UnInstall: removed path %ls\n", folder.c_str());
    }
  }
  if (!any)
    NORV_LOG_ERROR("LightRoom PlugIn::UnInstall: could not find path %ls or %ls\n", PlugInFolder(1).c_str(),
                   PlugInFolder(2).c_str());
  return result;
}

int CLightRoomPlugIn::IsUpgradeNeeded(const std::wstring& incoming_version) {
  NORV_LOG_INFO("CLightRoomPlugIn::IsUpgradeNeeded()\n");
  for (const int variant : kVariants) SettleInterruptedCopies(variant);
  // The plug-in is current only when it stands in both variants, each at the incoming version: an
  // install always puts it into both, so a variant without it is one an install or an upgrade
  // could not finish, and one that is old is one an upgrade could not replace. A Modules folder
  // that is refused holds nothing of ours, installed or missing: it is left out (logged), and so is
  // one that is not there and cannot be made, where no install could put the plug-in either.
  bool any_installed = false;
  bool any_unreadable = false;
  std::vector<int> without;  // the variants looked at where the plug-in does not stand
  for (const int variant : kVariants) {
    bool looked_at = false;
    if (!IsInstalledPlugInFolder(PlugInFolder(variant), &looked_at)) {
      if (looked_at) without.push_back(variant);
      continue;
    }
    any_installed = true;
    if (!ExactlyThreePartNumbers(incoming_version)) {
      NORV_LOG_ERROR("LightRoom: IsUpgradeNeeded: no incoming version to judge the installed plug-in by\n");
      return INCOMING_VERSION_UNREADABLE;
    }
    const int compared = IsUpgradeNeededSub(incoming_version, PlugInFolder(variant));
    if (compared == UPGRADE_NEEDED) return UPGRADE_NEEDED;
    if (compared == INSTALLED_VERSION_UNREADABLE) any_unreadable = true;
  }
  if (!any_installed) {
    NORV_LOG_ERROR("LightRoom: IsUpgradeNeeded: Lua path %ls or %ls not found\n", PlugInFolder(1).c_str(),
                   PlugInFolder(2).c_str());
    return UPGRADE_NOT_NEEDED;
  }
  // Judged as an install would judge it, but nothing is made: a query leaves no Modules folder
  // behind for a Lightroom Classic that is not there, which another program could take for one.
  for (const int variant : without)
    if (ModulesFolderCanBeUsed(variant)) {
      NORV_LOG_DEBUG("LightRoom: IsUpgradeNeeded: the plug-in stands in one variant only, result = %d\n",
                     UPGRADE_NEEDED);
      return UPGRADE_NEEDED;
    }
  return any_unreadable ? INSTALLED_VERSION_UNREADABLE : UPGRADE_NOT_NEEDED;
}

int CLightRoomPlugIn::ReplaceInstalledVersion(const std::wstring& incoming_version) {
  NORV_LOG_INFO("CLightRoomPlugIn::ReplaceInstalledVersion()\n");
  int result = SUCCESS;
  for (const int variant : kVariants) {
    const std::wstring folder = PlugInFolder(variant);
    bool looked_at = false;
    int copied = SUCCESS;
    if (IsInstalledPlugInFolder(folder, &looked_at)) {
      // Replaced in place unless current: an older one keeps its name until the whole incoming
      // copy takes it. One whose version cannot be read is not replaced: nothing tells what it
      // is, and the upgrade has failed for it.
      const int compared = IsUpgradeNeededSub(incoming_version, folder);
      if (compared == UPGRADE_NOT_NEEDED) continue;
      if (compared == UPGRADE_NEEDED) {
        copied = CustomProcessingForAdobeApps(variant, WhenInstalled::kReplace);
      } else {
        NORV_LOG_ERROR(
            "LightRoom PlugIn::ReplaceInstalledVersion: the version of %ls could not be read, it is "
            "not replaced\n",
            folder.c_str());
        copied = COPY_FAILED;
      }
    } else if (looked_at && ModulesFolderCanBeUsed(variant)) {
      // The copy makes the Modules folder, as an install's does; one that cannot be made fails the
      // copy, as it fails an install: the upgrade check counted the variant.
      copied = CustomProcessingForAdobeApps(variant, WhenInstalled::kKeep);
    }
    NORV_LOG_DEBUG("LightRoom PlugIn::ReplaceInstalledVersion: %ls result = %d\n", folder.c_str(), copied);
    // The first variant that failed gives the result; the other is still worked on.
    if (result == SUCCESS) result = copied;
  }
  return result;
}

int CLightRoomPlugIn::IsUpgradeNeededSub(const std::wstring& incoming_version,
                                         const std::wstring& plugin_folder) {
  NORV_LOG_INFO("CLightRoomPlugIn::IsUpgradeNeededSub()\n");
  const std::wstring description = plugin_folder + L"/Info.lua";
  const std::wstring scratch = m_strDataFolder + L"/Plugins/Info.lua";
  DeleteFileIfItExists(scratch);
  // Read only from a Modules folder that no other account can change, never through a link and
  // never from anything but a regular file (installed_file.h).
  const std::filesystem::path folder(plugin_folder);
  const copy_into_place::InstalledFile source = copy_into_place::OpenInstalledFile(
      norv::filesystem::path(folder.parent_path()), {folder.filename().string(), "Info.lua"});
  if (!source.fd.valid())
    NORV_LOG_ERROR("LightRoom: IsUpgradeNeeded: the installed description is not read: %s\n",
                   source.why.c_str());
  // Written anew under a fresh name and renamed over the scratch name: a link planted there is
  // replaced, never written through.
  if (!source.fd.valid() ||
      copy_into_place::CopyFile(norv::filesystem::path(norv::filesystem::descriptor_path(source.fd.get())),
                                norv::filesystem::path(scratch), copy_into_place::Flush::kNo)) {
    NORV_LOG_ERROR("LightRoom: IsUpgradeNeeded: failed to copy %ls to %ls\n", description.c_str(),
                   scratch.c_str());
    return INSTALLED_VERSION_UNREADABLE;
  }
  const std::wstring text = ReadPlugInFileText(scratch);
  constexpr std::wstring_view kTable = L"VERSION = {";
  const std::size_t table = text.find(kTable);
  if (table == std::wstring::npos) return INSTALLED_VERSION_UNREADABLE;
  const auto major = FindField(text, L"major=", table + kTable.size());
  if (!major) return INSTALLED_VERSION_UNREADABLE;
  const auto minor = FindField(text, L"minor=", major->key_position);
  if (!minor) return INSTALLED_VERSION_UNREADABLE;
  const auto build = FindField(text, L"build=", minor->key_position);
  if (!build) return INSTALLED_VERSION_UNREADABLE;

  const std::wstring installed =
      FormatWideString(L"%s.%s.%s", Trimmed(major->value).c_str(), Trimmed(minor->value).c_str(),
                       Trimmed(build->value).c_str());
  return CompareVersions("LightRoom", installed, ExactlyThreePartNumbers(installed), incoming_version);
}
