// The run of the plug-in installer: the privilege marker, the request of the parameters, the
// trust clean-up and the final report. The plug-in actions are in plugin_actions.cpp.
#include "plugin_installer/quillet_lib_app.h"

#include <string>

#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/process_elevation.h"
#include "plugin_installer/qltu_utility.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;

constexpr const wchar_t* kMarker = L"/priv";
constexpr const wchar_t* kAdminWord = L"priv-admin";

// Where the parameters of an install command line begin: at the first "/" after the privilege
// marker's own; npos when the marker, or that "/", is missing.
std::size_t ParametersStart(const std::wstring& line) {
  // Searching from marker + 2 passes the marker's own slash. For "/priv-admin /p" the marker is at
  // 0 and the next "/" at 12, so the parameters are "/p". For "/priv-admin" alone no further slash
  // is found and the result is npos, which callers must test before they cut the line.
  const std::size_t marker = line.find(kMarker);
  return marker == std::wstring::npos ? marker : line.find(L'/', marker + 2);  // skips the marker's slash
}

// The install request of /i and /ic: every GUID in turn; the first failure's code is the result.
int InstallRequest(CQuilletLibApp& app) {
  CCommandSet& commands = app.m_CommandSet;
  // Becomes true only through a successful import in this function. A plain install imports
  // nothing here, so its result carries the certificate bit even when every plug-in was installed.
  bool certificates_imported = false;
  if (commands.m_bImportCertsAndInstall) {
    NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: (install Adobe) import certificates\n");
    certificates_imported = app.ImportCertificates(true) == PlugInResultCodes::SUCCESS;
  }
  int result = PlugInResultCodes::SUCCESS;
  std::wstring guid;
  commands.GetFirstGuid(guid);
  NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: processing request to install guid %ls\n", guid.c_str());
  while (!guid.empty()) {
    const int r = app.ProcessPlugIn(CQuilletLibApp::ACTION_INSTALL, guid, 0);
    if (r == PlugInResultCodes::SUCCESS) {
      NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: processing next install guid request %ls\n", guid.c_str());
    } else {
      NORV_LOG_ERROR("CQuilletLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", r);
      // Later GUIDs are still processed after a failure, but they do not replace its code: a
      // success followed by codes 5 and 7 gives 5.
      if (result == PlugInResultCodes::SUCCESS) result = r;
    }
    // Refills `guid` in place; an empty text ends the loop. If the first GUID is already empty, no
    // plug-in is processed and the result is success plus, where it applies, the certificate bit.
    commands.GetNextGuid(guid);
  }
  if (!certificates_imported) result |= PlugInResultCodes::CERTIFICATE_IMPORT_NOT_CLEAN_BIT;
  return result;
}

// The upgrade request of /p, /k and /su.
int UpgradeRequest(CQuilletLibApp& app) {
  const CCommandSet& commands = app.m_CommandSet;
  // The other accounts are examined only when the switch asks for them. From here on the outcome
  // of that check stands in for the flag.
  const bool other_accounts = commands.m_bUpgradeOtherAccts != 0 && app.IsSecondaryAcctUpgradeNeeded();
  NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: upgrade case: upgrade = %d, Upgrade 2nd Accts = %d, "
                 "silent update = %d\n",
                 commands.m_bUpgrade, static_cast<int>(other_accounts), commands.m_bSilentUpdate);
  // Other accounts come before a silent update, and a silent update before an ordinary one: with
  // both of the first two wanted, the action is ACTION_UPGRADE_OTHER_ACCOUNTS.
  const int action = other_accounts              ? CQuilletLibApp::ACTION_UPGRADE_OTHER_ACCOUNTS
                     : commands.m_bSilentUpdate ? CQuilletLibApp::ACTION_SILENT_UPDATE
                                                : CQuilletLibApp::ACTION_UPGRADE;
  // Reached with all three false when only the other-accounts switch was given and the check found
  // nothing to do. `action` has then fallen through to ACTION_UPGRADE, so without this return an
  // ordinary upgrade would run that nobody requested.
  if (!commands.m_bUpgrade && !other_accounts && !commands.m_bSilentUpdate) {
    NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: no upgrade needed for Adobe on other user accounts\n");
    return PlugInResultCodes::SUCCESS;
  }
  NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: processing request to upgrade all plug-ins: actionCode = %d\n",
                 action);
  const int result = app.UpgradePlugIns(action);
  if (result == PlugInResultCodes::SUCCESS)
    NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: upgrade OK\n");
  else
    NORV_LOG_ERROR("CQuilletLibApp::PreparePlugInInstall: upgrade error: result = %d\n", result);
  return result;
}

// The request of the run's switch (the first row whose flag is set).
int CarryOutRequest(CQuilletLibApp& app, CTrustVarMgr& trust_var_mgr) {
  const CCommandSet& commands = app.m_CommandSet;
  // Both install switches share one path; InstallRequest looks at m_bImportCertsAndInstall again
  // to decide on the certificates.
  if (commands.m_bImportCertsAndInstall || commands.m_bInstall) return InstallRequest(app);
  if (commands.m_bCheckForAddins || commands.m_bQueryUpgradeNeeded) {
    NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: processing request to check for any installed addins\n");
    // With both flags set, the report of installed plug-ins wins over the upgrade query.
    const int action = commands.m_bCheckForAddins ? CQuilletLibApp::ACTION_REPORT_INSTALLED
                                                  : CQuilletLibApp::ACTION_REPORT_UPGRADE_NEEDED;
    const int result = app.ProcessPlugIn(action, std::wstring(), 1);
    NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", result);
    return result;
  }
  if (commands.m_bImportCerts) return app.ImportCertificates(true);
  if (commands.m_bUnInstallAll) {
    NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: UnInstall ALL\n");
    const int result = app.ProcessPlugIn(CQuilletLibApp::ACTION_UNINSTALL, std::wstring(), 1);
    if (result == PlugInResultCodes::SUCCESS)
      NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: UnInstall all succeeded\n");
    else
      NORV_LOG_WARN("CQuilletLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", result);
    return result;
  }
  if (commands.m_bUpgrade || commands.m_bUpgradeOtherAccts || commands.m_bSilentUpdate) return UpgradeRequest(app);
  if (commands.m_bRestoreTrustedVars) {
    // The variable list is set up before the restore that follows it.
    trust_var_mgr.InitializeTrustRegVariablesList();
    trust_var_mgr.RestoreRegistryVariablesDirect();
    return PlugInResultCodes::SUCCESS;
  }
  if (commands.m_bTestNotification) {
    app.TestNotification(0);
    return PlugInResultCodes::SUCCESS;
  }
  // The command line was accepted, but none of the flags tested above is set.
  return PlugInResultCodes::INVALID_COMMANDS;
}

}  // namespace

CQuilletLibApp::CQuilletLibApp(CTrustVarMgr& trust_var_mgr) : trust_var_mgr_(trust_var_mgr) {
  NORV_LOG_INFO("CQuilletLibApp::CQuilletLibApp()\n");
}

CQuilletLibApp::~CQuilletLibApp() = default;

// Runs one request from parsing to final report. Trust variables, incoming version and, for an
// administrator, certificates are prepared before the switches are parsed, so this happens for an
// invalid command line too. Both outcomes then meet again at the clean-up and the report, and the
// caller gets the request's own result, not the report's "Success".
int CQuilletLibApp::PreparePlugInInstall(const std::wstring& parameters) {
  NORV_LOG_INFO("CQuilletLibApp::PreparePlugInInstall()\n");
  m_CommandSet.SetCommandLine(parameters);
  NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: parameters = %ls\n", m_CommandSet.m_strCommandLine.c_str());
  int result = SUCCESS;
  trust_var_mgr_.Initialize();
  // Read before the plug-in set is loaded and the request carried out. Empty when the version file
  // is missing, refused or holds no three-part version; the run goes on all the same.
  m_strIncomingVersion = GetIncomingPluginVersion();
  NORV_LOG_DEBUG("----- CQuilletLibApp: incoming plug-in version = %ls\n", m_strIncomingVersion.c_str());
  // Depends on m_bAdminPriv, which RunInstallPlugIns sets before it calls this method. The outcome
  // is not kept: a failed import here does not change the result.
  if (m_bAdminPriv == 1) ImportCertificates(false);

  if (m_CommandSet.ProcessCommandSet() != SUCCESS) {
    result = INVALID_COMMANDS;
    NORV_LOG_ERROR("CQuilletLibApp::PreparePlugInInstall: command line parameters either invalid or missing\n");
  } else {
    const CCommandSet& c = m_CommandSet;
    NORV_LOG_DEBUG(
        "CQuilletLibApp::PreparePlugInInstall: flags are:\nimport certs and install Adobe = %d\ninstall = %d\n"
        "UnInstall = %d\nupgrade = %d\nrestore trusted variables = %d\nquery upgrade needed = %d\n"
        "check for addmins = %d\nimport certs = %d\nupgrade on other accts = %d\nsilent update = %d\n",
        c.m_bImportCertsAndInstall, c.m_bInstall, c.m_bUnInstallAll, c.m_bUpgrade, c.m_bRestoreTrustedVars,
        c.m_bQueryUpgradeNeeded, c.m_bCheckForAddins, c.m_bImportCerts, c.m_bUpgradeOtherAccts, c.m_bSilentUpdate);
    LoadPlugInSet();
    result = CarryOutRequest(*this, trust_var_mgr_);
  }

  m_nResult = result;
  NORV_LOG_DEBUG("----- QuilletApp::InitInstance: calling CleanUpTrustedRegVars\n");
  // Also needed after invalid parameters, because the trust manager was initialized before they
  // were parsed.
  CleanUpTrustedRegVars();
  // The final report is the same whatever the result.
  if (InstallNotifier* notifier = InstallNotifier::instance())
    notifier->send_status(std::string(), PluginInstallerStatus::ALL_OPERATIONS_COMPLETED, "Success",
                          m_CommandSet.m_bUpgrade ? PluginInstallerStatus::UPDATE : PluginInstallerStatus::INSTALL,
                          std::string(), IntegrationKey::INVALID_TYPE, 5);
  return m_nResult;
}

void CQuilletLibApp::CleanUpTrustedRegVars() {
  NORV_LOG_INFO("CQuilletLibApp::CleanUpTrustedRegVars()\n");
  if (m_bTrustVarsInUse == 1) trust_var_mgr_.RestoreUserOfficeEnv();
  // TheQuilletLibApp keeps one object for the whole process, so entries left in the list would
  // still be there at the next InstallPlugIns call.
  m_listPlugIns.clear();
}

CTrustVarMgr& ProcessTrustVarMgr() {
  static CTrustVarMgr manager;
  return manager;
}

CQuilletLibApp& TheQuilletLibApp() {
  // The manager is fully constructed before the application object that receives it, so at process
  // exit it is destroyed after that object.
  static CQuilletLibApp app(ProcessTrustVarMgr());
  return app;
}

int InstallPlugIns(const wchar_t* command_line) { return RunInstallPlugIns(TheQuilletLibApp(), command_line); }

// Takes the application object as a parameter, so the same run can be made with an object other
// than the process-wide one. It checks the privilege marker, strips it and hands the rest to
// PreparePlugInInstall.
int RunInstallPlugIns(CQuilletLibApp& app, const wchar_t* command_line) {
  NORV_LOG_INFO("InstallPlugIns()\n");
  if (InstallNotifier::instance() == nullptr) InstallNotifier::create();
  NORV_LOG_INFO("----- START PLUG IN INSTALLER DLL -----\n");
  // Constructing a std::wstring from a null pointer is undefined, so null is read as an empty
  // line, which then fails for want of a marker.
  const std::wstring line = command_line != nullptr ? command_line : L"";
  NORV_LOG_DEBUG("----- CQuilletLibApp: InstallPlugIns: std parameters = %ls\n", line.c_str());

  // Stays the answer unless parameters are found: a line without "/priv" and a line with nothing
  // after the marker, such as "/priv-admin", both return it.
  int result = PlugInResultCodes::PRIVILEGE_MARKER_MISSING;
  if (line.find(kMarker) != std::wstring::npos) {
    // Administrator standing is claimed on the command line; it holds only for an elevated process.
    app.m_bAdminPriv = 0;
    // Without elevation the run is not refused; it continues with m_bAdminPriv at 0 and so skips
    // the certificate import at its start.
    if (line.find(kAdminWord) != std::wstring::npos) {
      if (IsProcessElevated())
        app.m_bAdminPriv = 1;
      else
        NORV_LOG_WARN("----- CQuilletLibApp: InstallPlugIns: priv-admin ignored, the process is not elevated\n");
    }
    NORV_LOG_DEBUG("----- CQuilletLibApp: InstallPlugIns: m_bAdminPriv = %d\n", app.m_bAdminPriv);
  }
  const std::size_t parameters = ParametersStart(line);
  if (parameters == std::wstring::npos) {
    NORV_LOG_ERROR("----- CQuilletLibApp: InstallPlugIns: invalid privilege marker\n");
  } else {
    const std::wstring rest = line.substr(parameters);
    NORV_LOG_DEBUG("----- CQuilletLibApp: InstallPlugIns: parameters without marker = %ls\n", rest.c_str());
    result = app.PreparePlugInInstall(rest);
  }
  NORV_LOG_DEBUG("----- CQuilletLibApp: InstallPlugIns: returning %d to caller\n", result);
  // Ends the notifier whether it was created above or existed before the call, so it has to come
  // after the last status report.
  InstallNotifier::destroy();
  return result;
}

// Works out the answer from the command line alone, without the application object. Anything but a
// silent update gets `code` back unchanged; a silent update gets the bits of what was upgraded
// plus the failure bit.
int AnswerOfUnfinishedRun(const wchar_t* command_line, int code, int upgraded_bits) {
  const std::wstring line = command_line != nullptr ? command_line : L"";
  const std::size_t parameters = ParametersStart(line);
  // The npos test must come first: substr throws std::out_of_range for a start beyond the end of
  // the line.
  if (parameters == std::wstring::npos || !CCommandSet::IsSilentUpdate(line.substr(parameters))) return code;
  // Read as every silent update's answer is: the plug-in bits name what was upgraded, and the
  // failure is shown apart from them. The code itself would read as bits (0x800700B7 ends in those
  // of four plug-ins).
  const int answer = upgraded_bits | PlugInResultCodes::SILENT_UPDATE_FAILED_BIT;
  NORV_LOG_ERROR(
      "Plug-in silent update: the run ended before every plug-in was upgraded, result = %d, "
      "full result is %x\n",
      code, static_cast<unsigned>(answer));
  // The message carries `code`, because the returned answer no longer contains it.
  SendStatusIfNotifierExists(
      L"", PluginInstallerStatus::PLUGIN_INSTALL_FAILED,
      FormatWideString(
          L"InstallPlugIns: the silent update ended before every plug-in was upgraded, result = %d", code),
      PluginInstallerStatus::UPDATE, L"", IntegrationKey::INVALID_TYPE, 5);
  return answer;
}
