#include "plugin_installer/adobe_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/filesystem/descriptor_path.h"
#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/installed_file.h"
#include "plugin_installer/outdated_file.h"
#include "plugin_installer/payload_check.h"
#include "plugin_installer/plugin_file_text.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/plugin_version.h"
#include "plugin_installer/qltu_utility.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;

constexpr const wchar_t* kAdobeGuid = L"18f4ca02ad3f3a1b";
constexpr const wchar_t* kIllustratorGuid = L"5c018ceeb4979712";
constexpr const wchar_t* kIntegrationGuids[] = {kAdobeGuid, kIllustratorGuid, L"4af460473371b9c6",
                                                L"f1fc90be063306ef"};
constexpr const wchar_t* kAipFileName = L"NorvCorvidaPlusAi2020.aip";
constexpr const char* kExtensionName = "NorvCorvidaPlusAdobe";
constexpr std::wstring_view kManifestMarker = L"Norv Corvida+ v";
constexpr unsigned kIllustratorYears[] = {2020, 2021, 2022, 2023};
constexpr int kCepSelector = 0;  // CopyDirectory's destination: the CEP extensions folder

std::wstring ExtensionFolder() {
  return plugin_folders::CepExtensionsFolder() + L"/" + plugin_folders::Wide(kExtensionName);
}

// The Illustrator plug-in file's name in a Plug-ins folder.
std::string AipName() { return std::filesystem::path(kAipFileName).string(); }

// A year's Plug-ins folder and .aip file; both empty for a year that is not supported.
std::wstring IllustratorFolder(unsigned year) {
  if (year < 2020 || year > 2023) return {};
  return plugin_folders::IllustratorPlugInsFolder(static_cast<int>(year));
}
std::wstring IllustratorFile(unsigned year) {
  const std::wstring folder = IllustratorFolder(year);
  return folder.empty() ? folder : folder + L"/" + kAipFileName;
}

// Copies the payload file `source` into the Plug-ins folder open at `folder` (`folder_path`) when
// it passes the payload check: the checked file itself is copied, through its descriptor, onto the
// disk under a temporary name and then renamed into place, all through the folder's descriptor.
// Whether the file now stands there; a failure is logged, and `failed` tells its step.
bool CopyPayloadFile(const std::wstring& source, int folder, const std::wstring& folder_path,
                     copy_into_place::FailedStep& failed) {
  failed = copy_into_place::FailedStep::kCopy;
  const std::optional<TrustedPayloadFile> checked = OpenTrustedPayloadFile(source, PayloadFileKind::kData);
  if (!checked) {
    NORV_LOG_ERROR("AdobePlugIn::ProcessAIPFiles: %ls failed the payload check, not copied\n",
                   source.c_str());
    return false;
  }
  const std::error_code error = copy_into_place::CopyFileInto(
      norv::filesystem::path(checked->DescriptorPath()), folder, norv::filesystem::path(folder_path),
      AipName(), copy_into_place::Flush::kToDisk, &failed);
  if (error)
    NORV_LOG_ERROR("AdobePlugIn::ProcessAIPFiles: could not copy the plug-in file to %ls/%ls: %s\n",
                   folder_path.c_str(), kAipFileName, error.message().c_str());
  return !error;
}

// Whether the Illustrator file in the Plug-ins folder open at `folder` is one of ours that differs
// from the payload file `source` (outdated_file.h). With a payload that is missing or fails its
// check (logged), every file of ours counts as differing: none can be shown current.
bool IsOutdatedIllustratorFile(int folder, const std::wstring& source) {
  const std::optional<TrustedPayloadFile> checked = OpenTrustedPayloadFile(source, PayloadFileKind::kData);
  return copy_into_place::IsOutdatedOwnFile(folder, AipName(), checked ? checked->Descriptor() : -1);
}

// The same for the year's Plug-ins folder, when it is there and passes the host folder's check (an
// install may write there): nothing in a refused or missing one counts as ours.
bool HasOutdatedIllustratorFile(unsigned year, const std::wstring& source) {
  const copy_into_place::HostFolder host = copy_into_place::OpenHostFolder(
      norv::filesystem::path(IllustratorFolder(year)), copy_into_place::WhenMissing::kLeave);
  return host.fd.valid() && IsOutdatedIllustratorFile(host.fd.get(), source);
}

// What stands at `name` in the folder open at `folder`: whether anything does, a link followed
// (a dangling link counts as nothing, as for a file test by path), and whether it is a link.
struct Found {
  bool exists = false;
  bool link = false;
};
Found FindIn(int folder, const std::string& name) {
  struct stat info {};
  Found found;
  found.link = ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  found.exists = ::fstatat(folder, name.c_str(), &info, 0) == 0;
  return found;
}

// Whether anything stands at the Illustrator file's name in the year's Plug-ins folder (a link is
// not followed), when that folder passes the host folder's check; what killed copies of the file
// left beside it is removed on the way, as a copy or a removal there would. Nothing in a refused
// Plug-ins folder counts as the installer's own (logged), nor in a missing one.
bool SettleAndFindIllustratorFile(unsigned year) {
  const std::wstring folder = IllustratorFolder(year);
  const copy_into_place::HostFolder host =
      copy_into_place::OpenHostFolder(norv::filesystem::path(folder), copy_into_place::WhenMissing::kLeave);
  if (host.missing) return false;
  if (!host.fd.valid()) {
    NORV_LOG_ERROR("AdobePlugIn: nothing at %ls counts as installed: %s\n", IllustratorFile(year).c_str(),
                   host.Why().c_str());
    return false;
  }
  copy_into_place::RemoveLeftoverFileCopies(host.fd.get(), norv::filesystem::path(folder), AipName());
  struct stat info {};
  return ::fstatat(host.fd.get(), AipName().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

CAdobePlugIn::CAdobePlugIn() {
  m_strGuid = kAdobeGuid;
  m_strInstallPath = ExtensionFolder();
  m_nPlugInBit = ADOBE_PLUGIN_BIT;
  m_bAdminOnly = 1;
}

CAdobePlugIn::~CAdobePlugIn() = default;

std::wstring CAdobePlugIn::IllustratorPayloadFile() const {
  return m_strDataFolder + L"/Plugins/AIP/" + kAipFileName;
}

bool CAdobePlugIn::IsThisYou(const std::wstring& guid) {
  NORV_LOG_INFO("CAdobePlugIn::IsThisYou()\n");
  m_strRequestedGuid = guid;
  for (const wchar_t* known : kIntegrationGuids)
    if (EqualNoCase(guid, known)) return true;
  return false;
}

bool CAdobePlugIn::IsInstalled() {
  NORV_LOG_INFO("CAdobePlugIn::IsInstalled()\n");
  // An upgrade killed in its commit may have left the extension's name free for a moment: the
  // commit is finished or rolled back first, so that the answer is about the whole old or new one.
  SettleInterruptedCopies(kCepSelector);
  return IsInstalledPlugInFolder(ExtensionFolder());
}

bool CAdobePlugIn::HasAnythingToUnInstall() {
  NORV_LOG_INFO("CAdobePlugIn::HasAnythingToUnInstall()\n");
  bool found = IsInstalled();
  // Every Plug-ins folder is settled, also once something was found.
  for (const unsigned year : kIllustratorYears) found = SettleAndFindIllustratorFile(year) || found;
  return found;
}

int CAdobePlugIn::Install(bool bUpgrade) {
  NORV_LOG_INFO("CAdobePlugIn::Install()\n");
  int result = SUCCESS;
  bool copied = true;
  if (!IsInstalled()) {
    NORV_LOG_DEBUG("Adobe PlugIn::Install: not installed, proceeding with installation\n");
    result = CopyDirectory(m_strDataFolder + L"/Plugins/CEP/*", ExtensionFolder(), kCepSelector);
    copied = result == SUCCESS;
  } else {
    NORV_LOG_DEBUG("Adobe PlugIn::Install: already installed, skipping installation\n");
  }
  if (copied) {
    NORV_LOG_DEBUG("AdobePlugIn::Install: requested guid = %ls, Result = %d\n", m_strRequestedGuid.c_str(),
                   result);
    result = CustomProcessingForAdobeApps();
    NORV_LOG_DEBUG("AdobePlugIn::Install: CustomProcessingForAdobeApps returned %d\n", result);
  }
  NORV_LOG_DEBUG("AdobePlugIn::Install bUpgrade = %d\n", static_cast<int>(bUpgrade));
  if (!bUpgrade)
    SendStatusIfNotifierExists(m_strRequestedGuid,
                               result != SUCCESS ? PluginInstallerStatus::PLUGIN_INSTALL_FAILED
                                                 : PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED,
                               L"CAdobePlugIn::Install", PluginInstallerStatus::INSTALL, ExtensionFolder(),
                               IntegrationKey::FILE, 5);
  return result;
}

int CAdobePlugIn::CustomProcessingForAdobeApps() {
  NORV_LOG_INFO("CAdobePlugIn::CustomProcessingForAdobeApps()\n");
  NORV_LOG_DEBUG("m_strRequestedGuid = %ls\n", m_strRequestedGuid.c_str());
  bool final_result = true;
  const bool every_year = EqualNoCase(m_strRequestedGuid, kIllustratorGuid);
  for (const unsigned year : kIllustratorYears) {
    if (every_year) {
      const int copied = ProcessAIPFiles(year);
      NORV_LOG_DEBUG("CAdobePlugIn::InstallIllustratorPlugIn: CopyAIPSuccess%u = %d\n", year, copied);
      if (copied != SUCCESS) final_result = false;
    } else if (ReplaceOutdatedIllustratorFile(year) != SUCCESS) {
      // An Illustrator file of ours that stands and is not the incoming one (an earlier upgrade could
      // not replace it, or was cut short) is replaced whatever the GUID: an install never leaves an
      // old part of the plug-in beside the new ones. No file is put where none stood.
      final_result = false;
    }
  }
  NORV_LOG_INFO("CAdobePlugIn::CustomProcessingForAdobeApps:bFinalResult = %d\n",
                static_cast<int>(final_result));
  return final_result ? SUCCESS : PLUGIN_FILE_COPY_FAILED;
}

int CAdobePlugIn::ReplaceOutdatedIllustratorFile(unsigned year) {
  if (!HasOutdatedIllustratorFile(year, IllustratorPayloadFile())) return SUCCESS;
  const int copied = ProcessAIPFiles(year);
  NORV_LOG_DEBUG(
      "CAdobePlugIn::ReplaceOutdatedIllustratorFile: %u AIP of another version, replace result = %d\n", year,
      copied);
  return copied;
}

int CAdobePlugIn::ProcessAIPFiles(unsigned year) {
  NORV_LOG_INFO("AdobePlugIn::ProcessAIPFiles: Illustrator uintVersion = %u\n", year);
  bool success = true;
  bool held = false;  // the older file of ours would not give up its name
  const std::wstring folder = IllustratorFolder(year);
  const std::wstring file = IllustratorFile(year);
  if (folder.empty()) NORV_LOG_ERROR("ASSERT: CAdobePlugIn::ProcessAIPFiles(): unexpected version support\n");
  if (!folder.empty() && IsValidDirectoryPath(folder)) {
    const std::wstring source = IllustratorPayloadFile();
    NORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: strSource = %ls, Dest = %ls\n", source.c_str(),
                   file.c_str());
    // Every user's Illustrator loads what lies there: root writes only in a Plug-ins folder that no
    // other account can change, and only through the descriptor of the folder it judged.
    const copy_into_place::HostFolder host =
        copy_into_place::OpenHostFolder(norv::filesystem::path(folder), copy_into_place::WhenMissing::kLeave);
    if (!host.fd.valid()) {
      NORV_LOG_ERROR("AdobePlugIn::ProcessAIPFiles: nothing copied into %ls: %s\n", folder.c_str(),
                     host.Why().c_str());
      success = false;
    } else {
      const Found found = FindIn(host.fd.get(), AipName());
      NORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: bFileFound = %d\n", static_cast<int>(found.exists));
      // A file of ours that is not the incoming one is replaced (an older version, which an upgrade
      // replaces, or an earlier one could not replace or did not reach); anything else at the name
      // is left as it stands.
      const bool outdated = found.exists && IsOutdatedIllustratorFile(host.fd.get(), source);
      if (outdated)
        NORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: %ls is not the incoming version, replacing it\n",
                       file.c_str());
      if (!found.exists || outdated) {
        // The file is written under a temporary name and renamed over the plug-in's name, so that a
        // link planted there (found missing when it leads nowhere) is replaced, never written
        // through, and the older file keeps its name until the whole new one takes it.
        if (found.link)
          NORV_LOG_WARN("AdobePlugIn::ProcessAIPFiles: replacing the link at %ls\n", file.c_str());
        copy_into_place::FailedStep failed = copy_into_place::FailedStep::kCopy;
        success = CopyPayloadFile(source, host.fd.get(), folder, failed);
        held = !success && outdated && failed == copy_into_place::FailedStep::kTakeName;
        NORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: aip copy from %ls to %ls result = %d\n", source.c_str(),
                       file.c_str(), static_cast<int>(success));
      } else {
        NORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: aip already exists at %ls\n", file.c_str());
        // No copy runs, which would first remove what killed copies left beside the file.
        copy_into_place::RemoveLeftoverFileCopies(host.fd.get(), norv::filesystem::path(folder), AipName());
      }
    }
  } else {
    NORV_LOG_DEBUG(
        "AdobePlugIn::ProcessAIPFiles: could not file Illustrator AIP path %ls, skipping copying of AIP "
        "file\n",
        folder.c_str());
  }
  NORV_LOG_INFO("AdobePlugIn::ProcessAIPFiles: bSuccess = %d\n", static_cast<int>(success));
  if (held) return EXTENSION_DELETE_FAILED;
  return success ? SUCCESS : PLUGIN_FILE_COPY_FAILED;
}

int CAdobePlugIn::UnInstall() {
  NORV_LOG_INFO("CAdobePlugIn::UnInstall()\n");
  SettleInterruptedCopies(kCepSelector);
  const std::wstring extension = ExtensionFolder();
  if (IsValidDirectoryPath(extension)) {
    // Removed only from a CEP extensions folder that no other account can change, through its
    // descriptor and never through a link: elsewhere that account could have root remove what a
    // link it planted leads to.
    const copy_into_place::HostRemoval removal =
        copy_into_place::RemoveFromHostFolder(norv::filesystem::path(plugin_folders::CepExtensionsFolder()),
                                              kExtensionName, copy_into_place::Entry::kTree);
    if (!removal.name_free) {
      NORV_LOG_ERROR("AdobePlugIn::UnInstall: %ls not removed: %s\n", extension.c_str(), removal.why.c_str());
      NORV_LOG_ERROR("AdobePlugIn::UnInstall: failed to delete path %ls\n", extension.c_str());
      // What stands in a refused folder is not counted as installed: it fails nothing, and the
      // Illustrator files of ours still go.
      if (!removal.refused) return EXTENSION_DELETE_FAILED;
    } else {
      // The extension was set aside whole and its name is free: the Adobe applications no longer
      // find it, and what could not be removed yet under the private name goes in a later run.
      if (removal.error)
        NORV_LOG_WARN("AdobePlugIn::UnInstall: %ls is gone from its name; the rest is removed later: %s\n",
                      extension.c_str(), removal.why.c_str());
      NORV_LOG_DEBUG("AdobePlugIn::UnInstall: removed path %ls\n", extension.c_str());
    }
  } else {
    NORV_LOG_DEBUG("AdobePlugIn::UnInstall: could not find path %ls\n", extension.c_str());
  }
  int result = SUCCESS;
  for (const unsigned year : kIllustratorYears) {
    const std::wstring file = IllustratorFile(year);
    // The same for the Plug-ins folder, which every user's Illustrator loads from.
    const copy_into_place::HostRemoval removal = copy_into_place::RemoveFromHostFolder(
        norv::filesystem::path(IllustratorFolder(year)), AipName(), copy_into_place::Entry::kFile);
    if (removal.error)
      NORV_LOG_ERROR("AdobePlugIn::UnInstall: %ls not removed: %s\n", file.c_str(), removal.why.c_str());
    // A file of ours that still stands is loaded by Illustrator as before: the uninstall failed.
    // The other years are still worked on.
    if (!removal.name_free && !removal.refused) result = EXTENSION_DELETE_FAILED;
    NORV_LOG_DEBUG("AdobePlugIn::UnInstall: deleted %ls\n", file.c_str());
  }
  return result;
}

int CAdobePlugIn::IsUpgradeNeeded(const std::wstring& incoming_version) {
  NORV_LOG_INFO("CAdobePlugIn::IsUpgradeNeeded()\n");
  SettleInterruptedCopies(kCepSelector);
  const std::wstring extension = ExtensionFolder();
  if (!IsInstalledPlugInFolder(extension)) {
    NORV_LOG_DEBUG("Adobe: IsUpgradeNeeded: no Adobe extension, path %ls not found\n", extension.c_str());
    NORV_LOG_DEBUG("UPGRADE_NOT_NEEDED\n");
    return UPGRADE_NOT_NEEDED;
  }
  if (!ExactlyThreePartNumbers(incoming_version)) {
    NORV_LOG_ERROR("Adobe: IsUpgradeNeeded: no incoming version to judge the installed plug-in by\n");
    return INCOMING_VERSION_UNREADABLE;
  }
  const int result = ExtensionUpgradeNeeded(incoming_version);
  if (result != UPGRADE_NOT_NEEDED) return result;
  // The extension is current, but an Illustrator file of ours beside it may not be (an upgrade
  // could not replace it, or was cut short): the plug-in is current only when every part is.
  for (const unsigned year : kIllustratorYears)
    if (HasOutdatedIllustratorFile(year, IllustratorPayloadFile())) {
      NORV_LOG_DEBUG("Adobe: IsUpgradeNeeded: %ls is not the incoming version, result = %d\n",
                     IllustratorFile(year).c_str(), UPGRADE_NEEDED);
      return UPGRADE_NEEDED;
    }
  return result;
}

int CAdobePlugIn::ReplaceInstalledVersion(const std::wstring& incoming_version) {
  NORV_LOG_INFO("CAdobePlugIn::ReplaceInstalledVersion()\n");
  // Each part that is not the incoming version is replaced in place, the others are left as they
  // stand; a part that cannot be replaced keeps its older version, and the next upgrade finds it.
  int result = SUCCESS;
  const int extension = ExtensionUpgradeNeeded(incoming_version);
  if (extension == UPGRADE_NEEDED) {
    result = CopyDirectory(m_strDataFolder + L"/Plugins/CEP/*", ExtensionFolder(), kCepSelector,
                           WhenInstalled::kReplace);
    NORV_LOG_DEBUG("CAdobePlugIn::ReplaceInstalledVersion: extension replace result = %d\n", result);
  } else if (extension != UPGRADE_NOT_NEEDED) {
    // Its version could be read when the upgrade was decided, but not now (the disk filled up
    // under the scratch copy, say): nothing tells whether it is current, so it is not replaced, and
    // the upgrade has failed for it.
    NORV_LOG_ERROR(
        "CAdobePlugIn::ReplaceInstalledVersion: the extension's version could not be read again, "
        "it is not replaced\n");
    result = COPY_FAILED;
  }
  for (const unsigned year : kIllustratorYears)
    if (const int replaced = ReplaceOutdatedIllustratorFile(year); result == SUCCESS) result = replaced;
  return result;
}

int CAdobePlugIn::ExtensionUpgradeNeeded(const std::wstring& incoming_version) {
  const std::wstring manifest = ExtensionFolder() + L"/CSXS/manifest.xml";
  NORV_LOG_DEBUG("File check: %ls\n", manifest.c_str());
  const std::wstring scratch = m_strDataFolder + L"/Plugins/manifest.xml";
  NORV_LOG_DEBUG("File check: %ls\n", scratch.c_str());
  DeleteFileIfItExists(scratch);
  // Read only from a CEP extensions folder that no other account can change, never through a link
  // and never from anything but a regular file (installed_file.h).
  const copy_into_place::InstalledFile source =
      copy_into_place::OpenInstalledFile(norv::filesystem::path(plugin_folders::CepExtensionsFolder()),
                                         {kExtensionName, "CSXS", "manifest.xml"});
  if (!source.fd.valid())
    NORV_LOG_ERROR("Adobe: IsUpgradeNeeded: the installed manifest is not read: %s\n", source.why.c_str());
  // Written anew under a fresh name and renamed over the scratch name: a link planted there is
  // replaced, never written through.
  if (!source.fd.valid() ||
      copy_into_place::CopyFile(norv::filesystem::path(norv::filesystem::descriptor_path(source.fd.get())),
                                norv::filesystem::path(scratch), copy_into_place::Flush::kNo)) {
    NORV_LOG_ERROR("Adobe: IsUpgradeNeeded: failed to copy %ls to %ls\n", manifest.c_str(), scratch.c_str());
    return INSTALLED_VERSION_UNREADABLE;
  }
  const std::wstring text = ReadPlugInFileText(scratch);
  const std::size_t marker = text.find(kManifestMarker);
  if (marker == std::wstring::npos) {
    NORV_LOG_ERROR("No version string found in manifest file\n");
    return INSTALLED_VERSION_UNREADABLE;
  }
  // The installed version runs from behind the marker up to its third dot (excluded).
  const std::size_t start = marker + kManifestMarker.size();
  std::size_t dot = start;
  for (int i = 0; i < 3; ++i) {
    dot = text.find(L'.', i == 0 ? start : dot + 1);
    if (dot == std::wstring::npos) return INSTALLED_VERSION_UNREADABLE;
  }
  const std::wstring installed = text.substr(start, dot - start);
  return CompareVersions("Adobe", installed, ThreePartNumbers(installed), incoming_version);
}
