// CPlugInBase::CopyDirectory: puts a payload folder's contents into a host application's plug-in
// folder, unless the plug-in folder is already there and an install keeps it, and checks afterwards
// that it is. The shell's silent copy writes into a staging folder beside the plug-in folders, and
// the copy is renamed into place only when the shell has copied everything: a plug-in folder that
// exists is always a whole copy, since the plug-ins take an existing folder for an installed
// plug-in. An upgrade replaces an installed plug-in folder the same way: the old one keeps its name
// until the whole copy takes it in the commit, which exchanges the two names in one step, and the
// old one is removed only then (with the staging folder), so that the name never stands empty or
// half copied (on a file system that cannot exchange names, the commit sets the old one aside
// first, and the name stands empty for that moment: a kill there is settled by the next run,
// staging_commit.h). Staging
// folders that an earlier, killed copy left in the host folder are settled and removed first
// (SettleInterruptedCopies, which the plug-ins also call before they decide anything).
//
// The copy, its commit, the settle and the clean-up work only in a host folder that root alone can
// change (host_folder.h), through its descriptor: elsewhere another account could exchange a
// staging folder with its own and have root write through its links. A copy into any other host
// folder fails with nothing written, and its leftovers are left alone; both are logged.
//
// The host applications load what lands there for every user, and the installer runs as root, so
// the payload folder is copied only when it passes the payload check whole (payload_check.h): a
// folder or file that another account could have changed or planted fails the copy, and nothing of
// the plug-in is put in place.
#include <optional>
#include <string>
#include <system_error>

#include "logging/log.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/folder_removal.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/payload_check.h"
#include "plugin_installer/plugin_base.h"
#include "plugin_installer/plugin_folders.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/shell_files.h"

namespace {

// The shell request's source buffer holds 512 UTF-16 units with the two terminating NULs; a
// longer source is refused rather than cut.
constexpr std::size_t kSourceBufferUnits = 512;
// The status logged when the payload folder is missing and the shell is not called.
constexpr int kPayloadMissingStatus = 124;

// The Windows error of a failed step of the staged copy, as the shell reports its own.
int StatusOf(const std::error_code& error) {
  return static_cast<int>(error.category() == standins::windows_category()
                              ? static_cast<win::DWORD>(error.value())
                              : standins::windows_error_from_errno(error.value()));
}

// The payload folder a source names: the source without its "*" behind the last separator.
std::wstring PayloadFolderOf(const std::wstring& source) {
  const bool wildcard = source.size() > 1 && source.back() == L'*' &&
                        (source[source.size() - 2] == L'/' || source[source.size() - 2] == L'\\');
  return wildcard ? source.substr(0, source.size() - 1) : source;
}

// The host folder of a destination selector; empty for an invalid one.
std::wstring HostFolderOf(int selector) {
  switch (selector) {
    case 0:
      return plugin_folders::CepExtensionsFolder();
    case 1:
    case 2:
      return plugin_folders::LightroomModulesFolder(selector);
    default:
      return {};
  }
}

}  // namespace

void CPlugInBase::SettleInterruptedCopies(int selector) {
  const std::wstring host = HostFolderOf(selector);
  if (host.empty()) return;
  const norv::filesystem::path host_path(host);
  const copy_into_place::HostFolder opened =
      copy_into_place::OpenHostFolder(host_path, copy_into_place::WhenMissing::kLeave);
  if (opened.missing) return;  // nothing was copied there
  if (!opened.fd.valid()) {
    NORV_LOG_WARN("StagingFolder: leftovers in %s are left alone: %s\n", host_path.string().c_str(),
                  opened.Why().c_str());
    return;
  }
  copy_into_place::RemoveLeftoverStagingFolders(opened.fd.get(), host_path);
  copy_into_place::FinishInterruptedRemovals(opened.fd.get(), host_path);
}

int CPlugInBase::CopyDirectory(const std::wstring& source, const std::wstring& installed_path, int selector,
                               WhenInstalled when_installed) {
  NORV_LOG_INFO("CPlugInBase::CopyDirectory()\n");
  NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: shFileOperStruct.pFrom = %ls\n", source.c_str());
  const std::wstring destination = HostFolderOf(selector);
  if (destination.empty()) {
    NORV_LOG_ERROR("AdobePlugIn::CopyDirectory: ERROR case INVALID_COMMANDS\n");
    return INVALID_COMMANDS;
  }

  SettleInterruptedCopies(selector);
  int result = SUCCESS;
  const bool installed = IsInstalledPlugInFolder(installed_path);
  if (installed && when_installed == WhenInstalled::kKeep) {
    NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: extension already installed\n");
  } else {
    if (installed)
      NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: replacing the installed %ls\n", installed_path.c_str());
    NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: installing the NorvCorvidaPlusAdobe extension\n");
    NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: copying from %ls to %ls\n", source.c_str(),
                   destination.c_str());
    int status = kPayloadMissingStatus;
    std::optional<copy_into_place::StagingFolder> staging;  // removed, with what it still holds, below
    if (standins::utf::utf16_units(source) + 2 > kSourceBufferUnits) {
      NORV_LOG_ERROR("AdobePlugIn::CopyDirectory: the source path is too long for the shell request\n");
      status = static_cast<int>(win::ERROR_FILENAME_EXCED_RANGE);
    } else if (!IsValidDirectoryPath(source)) {
      // the payload is missing: the status stays kPayloadMissingStatus
    } else if (!IsTrustedPayloadFolder(PayloadFolderOf(source))) {
      NORV_LOG_ERROR("AdobePlugIn::CopyDirectory: the payload %ls failed the payload check, nothing copied\n",
                     source.c_str());
      status = static_cast<int>(win::ERROR_ACCESS_DENIED);
    } else if (const copy_into_place::HostFolder host = copy_into_place::OpenHostFolder(
                   norv::filesystem::path(destination), copy_into_place::WhenMissing::kMake);
               !host.fd.valid()) {
      NORV_LOG_ERROR("AdobePlugIn::CopyDirectory: nothing copied into %ls: %s\n", destination.c_str(),
                     host.Why().c_str());
      status = StatusOf(host.error);
    } else {
      std::error_code error;
      staging.emplace(host.fd.get(), norv::filesystem::path(destination), error);
      if (error) {
        NORV_LOG_ERROR("AdobePlugIn::CopyDirectory: could not make a staging folder in %ls: %s\n",
                       destination.c_str(), error.message().c_str());
        status = StatusOf(error);
      } else {
        const std::wstring from = source + L'\0';  // with the string's own NUL: the list's two NULs
        const std::wstring to = staging->CopyFolder().wstring() + L'\0';
        win::SHFILEOPSTRUCTW request{};
        request.wFunc = win::FO_COPY;
        request.pFrom = from.c_str();
        request.pTo = to.c_str();
        request.fFlags =
            win::FOF_SILENT | win::FOF_NOCONFIRMATION | win::FOF_NOCONFIRMMKDIR | win::FOF_NOERRORUI;
        status = win::SHFileOperationW(&request);
      }
    }
    NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: SHFileOperation returned %d\n", status);
    copy_into_place::FailedStep failed = copy_into_place::FailedStep::kCopy;
    if (status == 0) {
      if (const std::error_code error = staging->Commit(&failed)) {
        NORV_LOG_ERROR("AdobePlugIn::CopyDirectory: could not move the copy into %ls: %s\n",
                       destination.c_str(), error.message().c_str());
        status = StatusOf(error);
      }
    }
    staging.reset();
    // The installed plug-in would not give up its name (in use elsewhere): it stands as it was, and
    // the upgrade fails as a removal that failed does.
    if (status != 0)
      result = installed && failed == copy_into_place::FailedStep::kTakeName ? EXTENSION_DELETE_FAILED
                                                                             : COPY_FAILED;
    if (status == 0) {
      if (IsInstalledPlugInFolder(installed_path)) {
        NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: verified that the plug-in directory is present\n");
      } else {
        NORV_LOG_WARN(
            "AdobePlugIn::CopyDirectory: WARNING: could not find the plug-in directory after installation "
            "attempt\n");
        result = PLUGIN_FOLDER_MISSING;
      }
    }
    NORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: verify check: Result = %d\n", result);
  }
  NORV_LOG_INFO("AdobePlugIn::CopyDirectory: returning %d\n", result);
  return result;
}
