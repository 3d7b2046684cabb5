/*
 * Installs, removes and version-checks the Excel, PowerPoint and Word add-ins by running
 * VSTOInstaller.exe silently on the .vsto manifest of the application concerned. The shared base
 * class does the work, and the three classes at the end supply only identifiers, names and log
 * texts. Install settles the VSTO runtime first, then checks the manifest, cleans up and launches;
 * UnInstall launches first and cleans up afterwards. Whether an add-in counts as installed is
 * asked of ScanForInstalledAddIn each time, and an upgrade check has to scan before it reads the
 * installed version.
 */
#include "plugin_installer/office_plugin.h"

#include <optional>
#include <string>

#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/payload_check.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/plugin_version.h"
#include "plugin_installer/process_launch.h"
#include "plugin_installer/qltu_utility.h"
#include "plugin_installer/vsto_runtime.h"
#include "win/handles.h"
#include "win/last_error.h"
#include "win/packages.h"
#include "win/sessions.h"
#include "win/timing.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;

// WTSGetActiveConsoleSessionId returns this value when no session is attached to the physical
// console.
constexpr win::DWORD kNoConsoleSession = 0xFFFFFFFF;
// The progress text in CleanUp says "waiting 2 seconds" in words, so the two have to change
// together.
constexpr win::DWORD kCleanUpPauseMs = 2000;

// Does nothing when there is no notifier, so callers report progress without checking for one.
void Progress(const std::wstring& guid, const std::wstring& text, std::uint32_t operation) {
  if (InstallNotifier* notifier = InstallNotifier::instance())
    notifier->send_progress(guid, text, static_cast<int>(operation));
}

}  // namespace

// The office_app text serves twice, as the manifest's folder under Plugins and as the
// application's part of the Office registry key in CleanUp, so it has to match both names.
COfficePlugIn::COfficePlugIn(const wchar_t* guid, const wchar_t* addin_name, const wchar_t* office_app,
                             std::uint32_t bit, const char* class_name, const UninstallTexts& uninstall_texts)
    : m_strOfficeApp(office_app), class_name_(class_name), uninstall_texts_(uninstall_texts) {
  m_strInstalledVersion.clear();
  // Fixed here from the data folder, while ManifestPath reads m_strDataFolder at each call: a data
  // folder changed after construction would move the manifest path but not this one.
  m_strVstoInstallerPath = m_strDataFolder + L"/Plugins/VSTO/64bit/10.0/VSTOInstaller.exe";
  m_strGuid = guid;
  m_strAddInName = addin_name;
  m_nPlugInBit = bit;
}

COfficePlugIn::~COfficePlugIn() = default;

// For Excel this gives the data folder followed by /Plugins/Excel/NorvCorvidaPlusExcelAddin.vsto.
std::wstring COfficePlugIn::ManifestPath() const {
  return m_strDataFolder + L"/Plugins/" + m_strOfficeApp + L"/" + m_strAddInName + L".vsto";
}

// Install and UnInstall both build their command line here, so they name the same manifest and
// differ only in the verb. The /silent switch keeps the VSTO installer from prompting, which
// matters where nobody is there to answer.
std::wstring COfficePlugIn::ManifestArguments(const wchar_t* verb) const {
  return std::wstring(verb) + L" " + ManifestPath() + L" /silent";
}

// Forecasts whether Install could get as far as its launch, and answers with the code of the first
// thing found lacking: the runtime, then the VSTO installer, then the manifest. SUCCESS means that
// nothing was found lacking, not that an install will succeed; Install and the launch make their
// own checks again.
int COfficePlugIn::WhatTheInstallLacks() {
  if (!VisualStudioRunTimeToolsCanBeHad()) return VSTO_RUNTIME_FAILED;
  if (!IsTrustedPayloadFile(m_strVstoInstallerPath, PayloadFileKind::kProgram)) return ADDIN_INSTALL_FAILED;
  if (!IsTrustedPayloadFile(ManifestPath(), PayloadFileKind::kData)) return ADDIN_INSTALL_FAILED;
  return SUCCESS;
}

bool COfficePlugIn::IsThisYou(const std::wstring& guid) {
  NORV_LOG_INFO("%s::IsThisYou()\n", class_name_);
  return EqualNoCase(guid, m_strGuid);
}

bool COfficePlugIn::IsInstalled() {
  NORV_LOG_INFO("%s::IsInstalled()\n", class_name_);
  return !ScanForInstalledAddIn().empty();
}

// Answers 0 for success; anything else is a failure, either the result of the launch or a code for
// an installer that was never started. The path argument is ignored: the file started is the
// member path, the same one the payload check opens. The checked file stays open in a local until
// the function returns, so its descriptor remains valid through either launch.
win::DWORD COfficePlugIn::LaunchInstallerAndWait(const std::wstring&, const std::wstring& parameters) {
  // The VSTO installer is started by root: only an unchanged, signed one, and the file started is
  // the one checked.
  const std::optional<TrustedPayloadFile> checked =
      OpenTrustedPayloadFile(m_strVstoInstallerPath, PayloadFileKind::kProgram);
  if (!checked) {
    NORV_LOG_ERROR("%ls: the VSTO installer %ls failed the payload check, not started\n", m_strAddInName.c_str(),
                   m_strVstoInstallerPath.c_str());
    return win::ERROR_ACCESS_DENIED;
  }
  if (!IsNonInteractive())
    return LaunchProgramAndWait(m_strVstoInstallerPath, parameters, 0, checked->Descriptor());

  // VSTO add-ins are installed per user, so a non-interactive process has to run the installer as
  // the user at the console, not under its own account.
  const win::DWORD session = win::WTSGetActiveConsoleSessionId();
  if (session == kNoConsoleSession) {
    NORV_LOG_ERROR("%ls: no console session to run the VSTO installer in\n", m_strAddInName.c_str());
    return kNoConsoleUserToken;
  }
  win::HANDLE token = nullptr;
  if (!win::WTSQueryUserToken(session, &token)) {
    // Read before the log call, which could itself change the thread's last error.
    const win::DWORD error = win::GetLastError();
    NORV_LOG_ERROR("%ls: no token of the console user (error %u)\n", m_strAddInName.c_str(), error);
    // Callers take 0 as success, so a failed query that left no error code still has to answer
    // something other than 0.
    return error != 0 ? error : kNoConsoleUserToken;
  }
  const win::DWORD result = LaunchProgramAsUserAndWait(m_strVstoInstallerPath.c_str(), parameters.c_str(),
                                                       token, checked->Descriptor());
  // The token belongs to this function once the query has succeeded, and it has to stay open until
  // the launch has returned.
  if (!win::CloseHandle(token)) throw win::winrt::hresult_error(win::HRESULT_FROM_WIN32(win::GetLastError()));
  return result;
}

// An add-in that is already present counts as SUCCESS whatever its version, so replacing one means
// uninstalling it first. The bUpgrade flag changes only the reporting: progress is labelled as an
// update and the closing status is left out.
int COfficePlugIn::Install(bool bUpgrade) {
  NORV_LOG_INFO("COfficePlugIn::Install()\n");
  const std::uint32_t operation = bUpgrade ? PluginInstallerStatus::UPDATE : PluginInstallerStatus::INSTALL;

  const auto runtime = static_cast<int>(InstallVisualStudioRunTimeTools());
  NORV_LOG_DEBUG("COfficePlugIn::Install(): InstallVisualStudioRunTimeTools() returned=[%d]\n", runtime);
  // Two answers let the install go on: the runtime was just installed, or it was there before. Any
  // other code is returned unchanged, and its failure status is sent during an upgrade too.
  if (runtime != SUCCESS && runtime != VSTO_RUNTIME_PRESENT) {
    const std::wstring text = FormatWideString(L"%s COfficePlugIn::Install: ERROR runtime problem, quiting and returning %d",
                                               m_strAddInName.c_str(), runtime);
    NORV_LOG_ERROR("%ls\n", text.c_str());
    SendStatusIfNotifierExists(m_strGuid, PluginInstallerStatus::PLUGIN_INSTALL_FAILED, text, operation, L"",
                               IntegrationKey::INVALID_TYPE, 5);
    return runtime;
  }

  int result = SUCCESS;
  if (IsInstalled()) {
    NORV_LOG_DEBUG("%ls PlugIn::Install: already installed, skipping installation\n", m_strAddInName.c_str());
  } else if (!IsTrustedPayloadFile(ManifestPath(), PayloadFileKind::kData)) {
    // The VSTO installer installs what the manifest it is given describes, for a user of the
    // machine: only the payload's own, unchanged.
    NORV_LOG_ERROR(
        "%ls PlugIn::Install: the add-in manifest %ls failed the payload check, nothing installed\n",
        m_strAddInName.c_str(), ManifestPath().c_str());
    result = ADDIN_INSTALL_FAILED;
  } else {
    // The result is not looked at: a failed cleanup does not stop the install.
    CleanUp(1, operation);
    const std::wstring arguments = ManifestArguments(L"/install");
    NORV_LOG_DEBUG("%ls PlugIn::Install: Install VSTO with %ls %ls\n", m_strAddInName.c_str(),
                   m_strVstoInstallerPath.c_str(), arguments.c_str());
    const win::DWORD launched = LaunchInstallerAndWait(m_strVstoInstallerPath, arguments);
    NORV_LOG_DEBUG("%ls PlugIn::Install: LaunchProgramAndWait returned %x\n", m_strAddInName.c_str(), launched);
    // This also covers the codes LaunchInstallerAndWait answers without starting anything, such as
    // a failed payload check or no console session.
    if (launched != 0) {
      result = ADDIN_INSTALL_FAILED;
      Progress(m_strGuid, L"COfficePlugIn::Install: Failed on LaunchProgramAndWait()", operation);
    }
  }
  NORV_LOG_DEBUG("%ls PlugIn::Install: bUpgrade = %d\n", m_strAddInName.c_str(), static_cast<int>(bUpgrade));
  // The version sent comes from a new scan after the launch, so it tells what is installed now and
  // not what was meant to be installed.
  if (!bUpgrade)
    SendStatusIfNotifierExists(m_strGuid,
                               result != SUCCESS ? PluginInstallerStatus::PLUGIN_INSTALL_FAILED
                                                 : PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED,
                               L"COfficePlugIn::Install", PluginInstallerStatus::INSTALL, ScanForInstalledAddIn(),
                               IntegrationKey::REGISTRY, 5);
  return result;
}

// Does not ask first whether the add-in is installed. The cleanup runs even when the installer
// failed, and its own result is dropped: the launch alone decides the answer.
int COfficePlugIn::UnInstall() {
  const UninstallTexts& texts = uninstall_texts_;
  NORV_LOG_INFO("%s", texts.entry);
  if (texts.second_entry != nullptr) NORV_LOG_DEBUG("%s", texts.second_entry);
  const std::wstring parameters = ManifestArguments(L"/Uninstall");
  if (texts.parameters_at_info)
    NORV_LOG_INFO(texts.parameters, parameters.c_str());
  else
    NORV_LOG_DEBUG(texts.parameters, parameters.c_str());
  const win::DWORD launched = LaunchInstallerAndWait(m_strVstoInstallerPath, parameters);
  // The flag picks the argument's type as well as the log level: the info text gets a long and the
  // debug text an unsigned, matching %ld in Excel's text and %x in the other two. A text moved to
  // the other level needs its conversion changed with it.
  if (texts.returned_at_info)
    NORV_LOG_INFO(texts.returned, static_cast<long>(launched));
  else
    NORV_LOG_DEBUG(texts.returned, static_cast<unsigned>(launched));
  const int result = launched != 0 ? ADDIN_UNINSTALL_FAILED : SUCCESS;
  CleanUp(0, PluginInstallerStatus::UNINSTALL);
  return result;
}

// Install passes 1 for during_install and UnInstall passes 0; only the latter touches the
// registry. The answer reflects the cache cleanup launch alone, while the outcome of the registry
// deletion is just logged and reported.
int COfficePlugIn::CleanUp(std::uint32_t during_install, std::uint32_t operation) {
  NORV_LOG_INFO("COfficePlugIn::CleanUp()\n");
  Progress(m_strGuid, L"COfficePlugIn::CleanUp()", operation);
  const auto log_and_report = [&](const std::wstring& text) {
    NORV_LOG_DEBUG("%ls\n", text.c_str());
    Progress(m_strGuid, text, operation);
  };

  const std::wstring rundll32 = plugin_folders::WindowsFolder() + L"/System32/rundll32.exe";
  const win::DWORD launched = LaunchProgramAndWait(rundll32, L"C:\\Windows\\system32\\dfshim.dll CleanOnlineAppCache", 0);
  // The pause follows a failed launch as well, so each call takes at least this long.
  win::Sleep(kCleanUpPauseMs);
  log_and_report(FormatWideString(L"COfficePlugIn::CleanUp: Launch returned %x, waiting 2 seconds", launched));

  if (during_install == 0) {
    // For Excel the key is Software\Microsoft\Office\16.0\Excel\AddInLoadTimes, and the value
    // removed from it is named NorvCorvidaPlusExcelAddin.
    const std::wstring key = FormatWideString(L"Software\\Microsoft\\Office\\16.0\\%s\\AddInLoadTimes", m_strOfficeApp.c_str());
    // The value lives in the hive of the user the add-in was installed for; a service's own
    // HKEY_CURRENT_USER is not that user's.
    const bool gone = m_strUserSid.empty()
                          ? DeleteRegistryValue(win::HKEY_CURRENT_USER, key, m_strAddInName, 1)
                          : DeleteRegistryValue(win::HKEY_USERS, m_strUserSid + L"\\" + key, m_strAddInName, 1);
    log_and_report(FormatWideString(
        L"COfficePlugIn::CleanUp: called during UnInstallation: attempt to clean up registry variable %s name %s returned %d",
        key.c_str(), m_strAddInName.c_str(), static_cast<int>(gone)));
  } else {
    log_and_report(L"COfficePlugIn::CleanUp: called during installation");
  }
  const int result = launched != 0 ? CLICKONCE_CLEANUP_FAILED : SUCCESS;
  log_and_report(FormatWideString(L"COfficePlugIn::CleanUp: done, returning Result = %d", result));
  return result;
}

int COfficePlugIn::ReplaceInstalledVersion(const std::wstring& incoming_version) {
  // The add-in is uninstalled before the incoming one is installed: an install that could be seen to
  // fail beforehand would leave the user without the add-in, so nothing is uninstalled then.
  if (const int lacking = WhatTheInstallLacks(); lacking != SUCCESS) {
    NORV_LOG_ERROR("%ls: the incoming add-in could not be installed (%d), the installed one is kept\n",
                   m_strAddInName.c_str(), lacking);
    return lacking;
  }
  return CPlugInBase::ReplaceInstalledVersion(incoming_version);
}

// The order of the tests decides the answer: an add-in that is not installed needs no upgrade even
// when the incoming version is unreadable. Unreadable versions get codes of their own, so they are
// not mistaken for a current add-in.
int COfficePlugIn::IsUpgradeNeeded(const std::wstring& incoming_version) {
  NORV_LOG_INFO("COfficePlugIn::IsUpgradeNeeded()\n");
  int result = UPGRADE_NOT_NEEDED;
  const auto incoming = ExactlyThreePartNumbers(incoming_version);
  // Has to come before m_strInstalledVersion is read below, since the constructor leaves that
  // member empty.
  if (ScanForInstalledAddIn().empty()) {
    NORV_LOG_DEBUG("COfficePlugIn::IsUpgradeNeeded(): Office Addin: IsUpgradeNeeded:  Addin %ls is not installed\n",
                   m_strAddInName.c_str());
  } else if (!incoming) {
    NORV_LOG_ERROR(
        "COfficePlugIn::IsUpgradeNeeded(): no incoming version to judge the installed %ls add-in by\n",
        m_strAddInName.c_str());
    result = INCOMING_VERSION_UNREADABLE;
  } else if (const auto installed = ThreePartNumbers(m_strInstalledVersion); !installed) {
    NORV_LOG_ERROR(
        "COfficePlugIn::IsUpgradeNeeded(): the installed %ls add-in's version [%ls] cannot be read\n",
        m_strAddInName.c_str(), m_strInstalledVersion.c_str());
    result = INSTALLED_VERSION_UNREADABLE;
  } else {
    // Tests for equality, not for order: with 7.1.203 installed and 7.1.202 incoming the answer is
    // still UPGRADE_NEEDED, so an older incoming version replaces a newer one.
    const bool equal = *installed == *incoming;
    if (!equal) result = UPGRADE_NEEDED;
    NORV_LOG_DEBUG("COfficePlugIn::IsUpgradeNeeded(): Office Addin: IsUpgradeNeeded: versions: name, prev; incoming, "
                   "force upgrade, result = %ls, %ls, %ls, %d, %d\n",
                   m_strAddInName.c_str(), m_strInstalledVersion.c_str(), incoming_version.c_str(),
                   equal ? 0 : 1, result);
  }
  NORV_LOG_INFO("COfficePlugIn::IsUpgradeNeeded(): (return result) UpgradeNeeded = %d\n", result);
  return result;
}

// The uninstall texts are positional: entry line, optional second entry line, parameters format
// and its info flag, then result format and its info flag. Excel has no second entry line and logs
// both formats at info level.
CExcelPlugIn::CExcelPlugIn()
    : COfficePlugIn(L"6318a727d31bc5d7", L"NorvCorvidaPlusExcelAddin", L"Excel", EXCEL_ADDIN_BIT, "CExcelPlugIn",
                    {"CExcelPlugIn::UnInstall()\n", nullptr, "CExcelPlugIn::UnInstall: strParameters = %ls\n", true,
                     "Excel PlugIn::UnInstall: LaunchProgramAndWait returned %ld\n", true}) {}

// Unlike Excel, this logs a second entry line, keeps both formats at debug level and prints the
// launch result in hexadecimal.
CPowerPointPlugIn::CPowerPointPlugIn()
    : COfficePlugIn(L"f265758a5c0c92d3", L"NorvCorvidaPlusPowerPointAddin", L"PowerPoint", POWERPOINT_ADDIN_BIT,
                    "CPowerPointPlugIn",
                    {"CPowerPointPlugIn::UnInstall()\n", "CCommandSet::RESULT_CODES CPowerPointPlugIn::UnInstall()\n",
                     "CPowerPointPlugIn::UnInstall: strParameters = %ls\n", false,
                     "PowerPoint::UnInstall: LaunchProgramAndWait returned %x\n", false}) {}

// Follows the PowerPoint pattern, so its result format also has to suit an unsigned argument.
CWordPlugIn::CWordPlugIn()
    : COfficePlugIn(L"facafed1e789dace", L"NorvCorvidaPlusWordAddin", L"Word", WORD_ADDIN_BIT, "CWordPlugIn",
                    {"CWordPlugIn::UnInstall()\n", "CCommandSet::RESULT_CODES CWordPlugIn::UnInstall()\n",
                     "CWordPlugIn::UnInstall: strParameters = %ls\n", false,
                     "Word::UnInstall: LaunchProgramAndWait returned %x\n", false}) {}
