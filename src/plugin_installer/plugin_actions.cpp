// The plug-in actions of CQuilletLibApp: loading the plug-in set, installing, uninstalling and
// querying one plug-in or all, upgrading all, the certificate import with the trust settings, the
// VSTO runtime step, the other accounts' upgrade decision and the notification test.
#include <array>
#include <memory>
#include <string>

#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/adobe_plugin.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/lightroom_plugin.h"
#include "plugin_installer/office_plugin.h"
#include "plugin_installer/plugin_version.h"
#include "plugin_installer/qltu_utility.h"
#include "plugin_installer/quillet_lib_app.h"
#include "plugin_installer/vsto_runtime.h"
#include "win/registry.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;

// A value named after an integration GUID in this key makes that GUID's install succeed without
// installing (a switch for support and tests).
constexpr const wchar_t* kForceInstallKey = L"SOFTWARE\\Norrvale\\NorvCorvidaPlus\\PluginInstaller\\ForceInstallResult";
// The add-in version below which the other accounts' add-ins are upgraded.
constexpr const wchar_t* kSecondaryAccountsReference = L"2.00.52";

// Whether the forced-install value of `guid` can be read: present, with data of at most four bytes.
bool ForcedInstallValueReadable(const std::wstring& guid) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kForceInstallKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
    return false;
  win::BYTE data[4] = {};
  win::DWORD size = sizeof data;
  win::DWORD type = 0;
  const bool readable = win::RegQueryValueExW(key, guid.c_str(), nullptr, &type, data, &size) == win::ERROR_SUCCESS;
  win::RegCloseKey(key);
  return readable;
}

// The part of a version that the other accounts' decision looks at: up to its third dot, the
// second part without leading zeros.
std::wstring DecisionPart(const std::wstring& version) {
  const std::wstring three = FirstThreeParts(version);
  return WithoutSecondPartLeadingZeros(three.empty() ? version : three);
}

}  // namespace

void CQuilletLibApp::LoadPlugInSet() {
  NORV_LOG_INFO("CQuilletLibApp::LoadPlugInSet()\n");
  m_listPlugIns.push_back(std::make_shared<CAdobePlugIn>());
  m_listPlugIns.push_back(std::make_shared<CLightRoomPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CExcelPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CPowerPointPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CWordPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CVstoInstaller>());
}

int CQuilletLibApp::ProcessPlugIn(int actionCode, const std::wstring& strGuid, int bProcessAll) {
  NORV_LOG_INFO("CQuilletLibApp::ProcessPlugIn(): actionCode=%d, strGuid=[%ls], bProcessAll=%d\n", actionCode,
                strGuid.c_str(), bProcessAll);
  int result = GUID_NOT_HANDLED;
  int sum = 0;
  for (const auto& plugin : m_listPlugIns) {
    if (!bProcessAll && !plugin->IsThisYou(strGuid)) continue;
    switch (actionCode) {
      case ACTION_INSTALL:
        // The certificates come before the first plug-in that needs trust, once per run.
        if (m_bTrustVarsInUse == 0) {
          m_bTrustVarsInUse = plugin->NeedsTrustSettings() ? 1 : 0;
          if (m_bTrustVarsInUse) ImportCertificates(false);
        }
        if (ForcedInstallValueReadable(strGuid)) {
          plugin->SendNotification(0);
          result = SUCCESS;
          NORV_LOG_DEBUG("ProcessPlugIn(): Plug-in ***FORCED*** Install result = %d, guid = %ls\n", result,
                         strGuid.c_str());
        } else {
          result = plugin->Install(false);
          NORV_LOG_DEBUG("ProcessPlugIn(): Plug-in Install result = %d\n", result);
        }
        break;
      case ACTION_UNINSTALL: {
        const int uninstalled = plugin->HasAnythingToUnInstall() ? plugin->UnInstall() : SUCCESS;
        NORV_LOG_DEBUG("ProcessPlugIn(): Plug-in UnInstall result = %d\n", uninstalled);
        if (uninstalled != SUCCESS)
          NORV_LOG_ERROR("ProcessPlugIn(): the %ls plug-in (guid %ls) was not uninstalled, result = %d\n",
                         plugin->GetDisplayName().c_str(), plugin->m_strGuid.c_str(), uninstalled);
        // Every plug-in is still worked on, and the first one that failed gives the result: a run
        // that leaves a plug-in installed never ends as if everything had been removed.
        if (result == GUID_NOT_HANDLED || result == SUCCESS) result = uninstalled;
        break;
      }
      case ACTION_REPORT_INSTALLED:
        if (plugin->IsInstalled()) {
          sum |= static_cast<int>(plugin->m_nPlugInBit);
          NORV_LOG_DEBUG("ProcessPlugIn(): For Plug-in %ls check for addin result = %d, cumul result = %d\n",
                         plugin->m_strGuid.c_str(), static_cast<int>(plugin->m_nPlugInBit), sum);
        } else {
          NORV_LOG_DEBUG("ProcessPlugIn(): Plug-in %ls is not installed\n", plugin->m_strGuid.c_str());
        }
        result = sum;
        break;
      case ACTION_REPORT_UPGRADE_NEEDED:
        if (plugin->IsInstalled()) {
          const int needed = plugin->IsUpgradeNeeded(m_strIncomingVersion);
          NORV_LOG_DEBUG("ProcessPlugIn(): NeedUpgrade = %d\n", needed);
          const int bit = needed == UPGRADE_NEEDED ? static_cast<int>(plugin->m_nPlugInBit) : 0;
          sum |= bit;
          NORV_LOG_DEBUG("ProcessPlugIn(): For Plug-in %ls is upgrade needed result = %d, cumul result = %d\n",
                         plugin->m_strGuid.c_str(), bit, sum);
        } else {
          NORV_LOG_DEBUG("ProcessPlugIn(): Plug-in %ls is not installed\n", plugin->m_strGuid.c_str());
        }
        result = sum;
        break;
      default:
        break;
    }
    if (!bProcessAll) break;
  }
  return result;
}

int CQuilletLibApp::UpgradePlugIns(int actionCode) {
  NORV_LOG_INFO("CQuilletLibApp::UpgradePlugIns()\n");
  const bool silent = actionCode == ACTION_SILENT_UPDATE;
  int result = UPGRADE_COMPLETED;
  m_nUpgradedBits = 0;
  int first_silent_failure = SUCCESS;
  ImportCertificates(false);
  for (const auto& plugin : m_listPlugIns) {
    const std::wstring name = plugin->GetDisplayName();
    NORV_LOG_DEBUG("Plug-in upgrade: processing the %ls plug-in, actionCode = %d\n", name.c_str(), actionCode);
    if (m_CommandSet.m_bSilentUpdate && plugin->m_bAdminOnly != 0 && m_bAdminPriv == 0) {
      NORV_LOG_DEBUG("Plug-in upgrade: skipping the upgrade of the %ls plugin, admin priv level flag is %d\n",
                     name.c_str(), m_bAdminPriv);
      continue;
    }
    // The silent update too asks for the normal answer, which tells the three outcomes apart: 0
    // upgraded, UPGRADE_SKIPPED nothing to upgrade, anything else the failure's code. The silent
    // answer cannot: a failure's code may equal the plug-in's bit (COPY_FAILED is the Adobe bit).
    const int r = plugin->Upgrade(m_strIncomingVersion, false);
    // Kept as each plug-in is done, so that a run that ends early still knows what it upgraded.
    if (r == SUCCESS) m_nUpgradedBits |= static_cast<int>(plugin->m_nPlugInBit);
    if (silent) {
      const bool failed = r != SUCCESS && r != UPGRADE_SKIPPED;
      NORV_LOG_DEBUG("Plug-in silent update result for plugin %ls is %x, full result is %x\n", name.c_str(),
                     static_cast<unsigned>(r == SUCCESS ? plugin->m_nPlugInBit : 0u),
                     static_cast<unsigned>(m_nUpgradedBits));
      if (failed) {
        // The answer keeps the bits for the plug-ins upgraded and says only that one failed: the
        // code goes to the log and to the plug-in's own report, where the updater service finds it.
        NORV_LOG_ERROR("Plug-in silent update: the upgrade of the %ls plugin failed, result = %d\n",
                       name.c_str(), r);
        SendStatusIfNotifierExists(
            plugin->m_strGuid, PluginInstallerStatus::PLUGIN_INSTALL_FAILED,
            FormatWideString(
                L"CQuilletLibApp::UpgradePlugIns: the upgrade of the %s plug-in failed, result = %d",
                name.c_str(), r),
            PluginInstallerStatus::UPDATE, L"", IntegrationKey::INVALID_TYPE, 5);
        if (first_silent_failure == SUCCESS) first_silent_failure = r;
      }
      continue;
    }
    NORV_LOG_DEBUG("Plug-in upgrade result = %d\n", r);
    if (r != SUCCESS && r != UPGRADE_SKIPPED) {
      NORV_LOG_ERROR("Plug-in upgrade Error result = %d\n", r);
      if (result == UPGRADE_COMPLETED) result = r;
    }
  }
  if (!silent) return result;
  if (first_silent_failure == SUCCESS) return m_nUpgradedBits;
  const int answer = m_nUpgradedBits | SILENT_UPDATE_FAILED_BIT;
  NORV_LOG_ERROR(
      "Plug-in silent update: not every plug-in was upgraded, the first failure's result = %d, "
      "full result is %x\n",
      first_silent_failure, static_cast<unsigned>(answer));
  return answer;
}

int CQuilletLibApp::ImportCertificates(bool bWithVstoRuntime) {
  NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: import certificates");
  trust_var_mgr_.InitializeTrustRegVariablesList();
  const std::uint32_t ok = trust_var_mgr_.ImportCertificatesAndSetTrustVars(0, 0);
  NORV_LOG_DEBUG("CQuilletLibApp::PreparePlugInInstall: ImportCertificatesAndSetTrustVars returned %d",
                 static_cast<int>(ok));
  int result = ok != 0 ? SUCCESS : CERTIFICATE_IMPORT_FAILED;
  if (bWithVstoRuntime && InstallRedist() != SUCCESS) result |= VSTO_RUNTIME_STEP_BIT;
  return result;
}

int CQuilletLibApp::InstallRedist() {
  NORV_LOG_INFO("CQuilletLibApp::InstallRedist()\n");
  NORV_LOG_DEBUG("CQuilletLibApp::InstallRedist: (install Adobe) calling  InstallVisualStudioRunTimeTools\n");
  const auto r = static_cast<int>(InstallVisualStudioRunTimeTools());
  NORV_LOG_DEBUG("CQuilletLibApp::InstallRedist: (install Adobe) calling  InstallVisualStudioRunTimeTools returned %d\n",
                 r);
  return r;
}

std::wstring CQuilletLibApp::FindInstalledAddinVersion() {
  NORV_LOG_INFO("CQuilletLibApp::FindInstalledAddinVersion()\n");
  for (const auto& plugin : m_listPlugIns)
    if (plugin->NeedsTrustSettings() && plugin->IsInstalled()) return plugin->m_strInstalledVersion;
  return {};
}

bool CQuilletLibApp::IsSecondaryAcctUpgradeNeeded() {
  NORV_LOG_INFO("CQuilletLibApp::IsSecondaryAcctUpgradeNeeded()\n");
  NORV_LOG_INFO("IsSecondaryAcctUpgradeNeeded(): /k parameter\n");
  const std::wstring installed = FindInstalledAddinVersion();
  const auto numbers = ThreePartNumbers(installed);
  if (!numbers) return false;  // none installed, fewer than two dots, or not numbers
  NORV_LOG_DEBUG("IsSecondaryAcctUpgradeNeeded:plug-in versions: installed = %ls, incoming = %ls\n",
                 DecisionPart(installed).c_str(), kSecondaryAccountsReference);
  const auto reference = ThreePartNumbers(kSecondaryAccountsReference);
  return *numbers < *reference;
}

int CQuilletLibApp::TestNotification(int /*unused*/) {
  NORV_LOG_INFO("CQuilletLibApp::TestNotification()\n");
  auto plugin = std::make_unique<CAdobePlugIn>();
  return plugin->SendNotification(0);
}
