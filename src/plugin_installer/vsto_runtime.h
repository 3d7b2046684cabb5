#pragma once
// The VSTO runtime (the Office add-ins' runtime, 64-bit), which the installer sets up from the
// payload's redistributable when the machine lacks it: detection, the switched-off download, the
// redistributable's run and the sequence of the three; and CVstoInstaller, the runtime as a
// pseudo plug-in of the plug-in list.
//
// The redistributable runs only after it passes the payload check (payload_check.h): it runs as
// root. Everything runs on the installer's main thread; the run blocks it for up to 60 polls.

#include <cstdint>
#include <string>

#include "plugin_installer/plugin_base.h"

// The runtime's uninstall entry under HKEY_LOCAL_MACHINE and its version value.
inline constexpr const wchar_t* kVstoRuntimeUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    L"Microsoft Visual Studio 2010 Tools for Office Runtime (x64)";

// Whether the entry's DisplayVersion reads as three numbers "a.b.c" of at least 10.0.60910.
bool AreVisualStudioRunTimeToolsInstalled();
// The download is switched off: the redistributable always comes from the payload. Always 0.
std::uint32_t DownloadRunTimeToolsInstaller();
// Runs <data folder>/Plugins/VSTO/vstor_redist.exe "/q": 0 when it ran and returned 0, else
// VSTO_RUNTIME_FAILED (also when it fails the payload check and nothing runs).
std::uint32_t InvokeRunTimeToolsInstaller();
// VSTO_RUNTIME_PRESENT when the runtime is there (nothing runs), else the redistributable's result.
std::uint32_t InstallVisualStudioRunTimeTools();
// Whether InstallVisualStudioRunTimeTools can succeed, as far as that is known before anything
// runs: the runtime is there, or this process has administrator standing (the redistributable
// refuses anyone else) and the redistributable passes the payload check. Runs nothing; a reason
// it cannot is logged.
bool VisualStudioRunTimeToolsCanBeHad();

// The runtime as a plug-in, GUID "15dda906dfdffc11": installing it installs the runtime (already
// present counts as success); it is never uninstalled or upgraded.
class CVstoInstaller : public CPlugInBase {
 public:
  CVstoInstaller();
  ~CVstoInstaller() override;

  int Install(bool bUpgrade) override;
  int UnInstall() override { return SUCCESS; }
  bool IsThisYou(const std::wstring& guid) override;
  bool IsInstalled() override { return AreVisualStudioRunTimeToolsInstalled(); }
  bool NeedsTrustSettings() override { return true; }
  int IsUpgradeNeeded(const std::wstring&) override { return UPGRADE_NOT_NEEDED; }
  std::wstring GetDisplayName() override { return L"VSTO"; }
};
