#pragma once
// CQuilletLibApp: the plug-in installer's application object, and InstallPlugIns, the install
// function that the program's entry calls once with the privilege marker and its command line.
//
// A run: the status notifier is created, the privilege marker read, the parameters handed to
// PreparePlugInInstall, which reads the one switch (CCommandSet), loads the plug-in objects,
// carries out the request through the plug-in actions (plugin_actions.cpp), restores the trust
// settings, sends the final status report and gives the run's result, the program's exit code.
//
// The program has one application object and one trust-variable manager for the whole process
// (TheQuilletLibApp, ProcessTrustVarMgr); a run changes flags that are never reset, so a process
// makes one run. Tests give each run a fresh object through RunInstallPlugIns.
//
// Everything runs synchronously on the calling thread (the program's main thread); the object is
// not shared with other threads. Status reports block that thread for at most their wait.

#include <list>
#include <memory>
#include <string>

#include "plugin_installer/command_set.h"
#include "plugin_installer/plugin_base.h"
#include "plugin_installer/result_codes.h"
#include "plugin_installer/trust_vars.h"

class CQuilletLibApp : public PlugInResultCodes {
 public:
  // Action codes of ProcessPlugIn and UpgradePlugIns.
  enum ACTION_CODES : int {
    ACTION_INSTALL = 0,
    ACTION_UNINSTALL = 1,
    ACTION_REPORT_INSTALLED = 4,
    ACTION_REPORT_UPGRADE_NEEDED = 5,
    ACTION_UPGRADE = 6,
    ACTION_UPGRADE_OTHER_ACCOUNTS = 7,
    ACTION_SILENT_UPDATE = 8,
  };

  // `trust_var_mgr` serves every trust operation of the object's runs and must outlive it.
  explicit CQuilletLibApp(CTrustVarMgr& trust_var_mgr);
  ~CQuilletLibApp();
  CQuilletLibApp(const CQuilletLibApp&) = delete;
  CQuilletLibApp& operator=(const CQuilletLibApp&) = delete;

  // The parameters without the privilege marker: reads the switch, carries out the request,
  // cleans up and sends the final report. The run's result, also kept in m_nResult. /i or /ic
  // with parameters too short to hold a GUID throws std::out_of_range (CCommandSet).
  int PreparePlugInInstall(const std::wstring& parameters);
  // Restores the user's Office trust environment when an install needed it; releases the plug-ins.
  void CleanUpTrustedRegVars();

  // The plug-in actions (plugin_actions.cpp).
  // The six plug-in objects, in load order: Adobe, Lightroom, Excel, PowerPoint, Word, VSTO runtime.
  void LoadPlugInSet();
  // `actionCode` 0 install, 1 uninstall, 4 the bits of the installed plug-ins, 5 the bits of those
  // that need an upgrade; on the plug-in that answers to `strGuid`, or with `bProcessAll` on all.
  int ProcessPlugIn(int actionCode, const std::wstring& strGuid, int bProcessAll);
  // `actionCode` 6 upgrade, 7 upgrade for other user accounts, 8 silent update. Every plug-in is
  // worked on (with 8 and no administrator standing, those that need it are skipped). 6 and 7
  // answer the first failure's code, else UPGRADE_COMPLETED. 8 answers the bits of the plug-ins
  // that this run upgraded, and SILENT_UPDATE_FAILED_BIT with them when a plug-in's upgrade failed
  // (that plug-in adds no bit; its code is logged and sent in its PLUGIN_INSTALL_FAILED report).
  // The bits of the plug-ins upgraded are kept in m_nUpgradedBits as they are done.
  int UpgradePlugIns(int actionCode);
  // 0 or CERTIFICATE_IMPORT_FAILED; with the runtime, plus VSTO_RUNTIME_STEP_BIT when the runtime
  // step answered anything but 0 (also "already installed").
  int ImportCertificates(bool bWithVstoRuntime);
  int InstallRedist();
  // Whether the add-ins of the other user accounts need an upgrade: the first installed add-in's
  // version, cut to three parts with the second part's leading zeros dropped, is older than
  // 2.0.52 (the reference "2.00.52" read the same way). False when no add-in is installed or its
  // version does not read as numbers.
  bool IsSecondaryAcctUpgradeNeeded();
  // The installed version of the first installed plug-in that needs trust settings, or empty.
  std::wstring FindInstalledAddinVersion();
  // The plug-in notification operation of an Adobe plug-in object; its answer (NOTIFICATION_SENT).
  int TestNotification(int unused);

  int m_nResult = 0;
  // The bits of the plug-ins that the run's upgrade has upgraded so far (UpgradePlugIns), also
  // when the run ended early: a silent update's answer names them however it ends.
  int m_nUpgradedBits = 0;
  std::list<std::shared_ptr<CPlugInBase>> m_listPlugIns;
  CCommandSet m_CommandSet;
  int m_bTrustVarsInUse = 0;
  int m_bAdminPriv = 0;
  std::wstring m_strIncomingVersion;

 private:
  CTrustVarMgr& trust_var_mgr_;
};

// The process-wide trust-variable manager and application object, made on first use.
CTrustVarMgr& ProcessTrustVarMgr();
CQuilletLibApp& TheQuilletLibApp();

// The install function: one run of the process-wide application object.
int InstallPlugIns(const wchar_t* command_line);
// One run of `app`, as InstallPlugIns does it. Exceptions leave it at once (no clean-up, no final
// report, the notifier left in place); the entry maps them to INSTALL_EXCEPTION.
int RunInstallPlugIns(CQuilletLibApp& app, const wchar_t* command_line);

// The answer of a run of `command_line` (an install command line: the privilege marker, then the
// parameters) that the program's entry ended before the install function answered, with the entry's own
// `code`: LOCK_NOT_ACQUIRED (the run never began) or INSTALL_EXCEPTION (the install function threw). Every
// request answers `code` but a silent update, whose every answer reads alike: the bits of the plug-ins that
// it upgraded before it ended
// (`upgraded_bits`, the application object's m_nUpgradedBits; 0 when it never began), with
// SILENT_UPDATE_FAILED_BIT, as it did not do all it was asked. Its code is logged, and sent in a
// PLUGIN_INSTALL_FAILED report (UPDATE, no GUID) while a status notifier still exists.
int AnswerOfUnfinishedRun(const wchar_t* command_line, int code, int upgraded_bits);
