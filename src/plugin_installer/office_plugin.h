#pragma once
// The product's Office add-ins (Excel, PowerPoint, Word), each a ".vsto" manifest in the payload
// that the payload's VSTO installer installs for one Windows user. An add-in counts as installed
// when that user's uninstall entries hold one whose DisplayName is the add-in's name.
//
// COfficePlugIn holds what the three share: the install (runtime step, ClickOnce clean-up, then
// the VSTO installer), the upgrade-needed query, the clean-up and the choice of context for the
// VSTO installer: the installer's own when it runs at an interactive logon, else the console
// user's token. The concrete classes add their values, uninstall, installed query and GUID match.
//
// One object per run, on the installer's main thread; every operation blocks it while the tools
// run (see process_launch.h).

#include <cstdint>
#include <string>

#include "plugin_installer/plugin_base.h"
#include "win/types.h"

// The launch value when the VSTO installer is to run as the console user and there is no console
// session or no token for its user: ERROR_NO_TOKEN.
inline constexpr win::DWORD kNoConsoleUserToken = 1008;

class COfficePlugIn : public CPlugInBase {
 protected:
  // `office_app`: "Excel", "PowerPoint" or "Word"; `uninstall_texts` the log texts of UnInstall.
  struct UninstallTexts {
    const char* entry;
    const char* second_entry;  // null when there is none
    const char* parameters;
    bool parameters_at_info;
    const char* returned;
    bool returned_at_info;
  };
  COfficePlugIn(const wchar_t* guid, const wchar_t* addin_name, const wchar_t* office_app, std::uint32_t bit,
                const char* class_name, const UninstallTexts& uninstall_texts);

 public:
  ~COfficePlugIn() override;

  // The runtime step (its failure ends the install), then, when the add-in is not registered for
  // the user, the clean-up and the VSTO installer, given the add-in's manifest in the payload once
  // it passed the payload check (refused: nothing runs). 0, ADDIN_INSTALL_FAILED or the runtime's
  // code.
  int Install(bool bUpgrade) override;
  // The VSTO installer with "/Uninstall", whether or not the add-in is registered, then the
  // clean-up. 0 or ADDIN_UNINSTALL_FAILED.
  int UnInstall() override;
  bool IsThisYou(const std::wstring& guid) override;
  bool IsInstalled() override;
  bool NeedsTrustSettings() override { return true; }
  // UPGRADE_NEEDED when the installed and the incoming versions, both cut to three parts, differ
  // as numbers (so "2.00.52" is "2.0.52.0"); else UPGRADE_NOT_NEEDED (also when no add-in is
  // installed); for an installed add-in, INCOMING_VERSION_UNREADABLE when `incoming_version` is no
  // version of three numbers, INSTALLED_VERSION_UNREADABLE when its uninstall entry's
  // DisplayVersion holds no three numbers (ThreePartNumbers, plugin_version.h).
  int IsUpgradeNeeded(const std::wstring& incoming_version) override;
  // The upgrade uninstalls the add-in, then installs the incoming one (CPlugInBase). First, what the
  // install needs that can be known beforehand is checked (WhatTheInstallLacks): when something is
  // missing, nothing is uninstalled, and the answer is the code the install would have given.
  int ReplaceInstalledVersion(const std::wstring& incoming_version) override;
  // What an install would fail on that can be known before anything runs: VSTO_RUNTIME_FAILED when
  // the runtime is missing and cannot be had (VisualStudioRunTimeToolsCanBeHad), ADDIN_INSTALL_FAILED
  // when the VSTO installer or the add-in's manifest in the payload fails the payload check; else 0.
  int WhatTheInstallLacks();
  std::wstring GetDisplayName() override { return m_strAddInName; }
  std::wstring GetOfficeGuid() override { return m_strGuid; }
  // Clears the ClickOnce online cache of the installer's account; at an uninstall
  // (`during_install` 0) also deletes the add-in's load-time value. 0, or CLICKONCE_CLEANUP_FAILED
  // when the cache tool failed (callers ignore it).
  virtual int CleanUp(std::uint32_t during_install, std::uint32_t operation);

  // Runs m_strVstoInstallerPath (never `path`) with `parameters`, after the payload check, in the
  // context chosen as described above. The launch's value, ERROR_ACCESS_DENIED when the payload
  // check refuses the installer, kNoConsoleUserToken or the token query's error. Throws
  // win::winrt::hresult_error when closing the user's token fails.
  win::DWORD LaunchInstallerAndWait(const std::wstring& path, const std::wstring& parameters);

  std::wstring m_strOfficeApp;
  std::wstring m_strVstoInstallerPath;

 private:
  // The add-in's manifest in the payload, and the VSTO installer's arguments for it.
  std::wstring ManifestPath() const;
  std::wstring ManifestArguments(const wchar_t* verb) const;

  const char* class_name_;
  UninstallTexts uninstall_texts_;
};

class CExcelPlugIn : public COfficePlugIn {
 public:
  CExcelPlugIn();
};

class CPowerPointPlugIn : public COfficePlugIn {
 public:
  CPowerPointPlugIn();
};

class CWordPlugIn : public COfficePlugIn {
 public:
  CWordPlugIn();
};
