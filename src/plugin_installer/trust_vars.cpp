/*
 * Backs up per-zone registry levels, puts them back later, and runs a checked certificate tool
 * once per certificate store. The zone list drives the registry work: it must be built before a
 * save or restore, and ProcessRegVariableList walks it in one of three modes that the small public
 * methods choose. A save leaves its outcome in each list entry, and the normal restore decides
 * from those flags; the direct restore looks only at the backup key, so it also works in a process
 * that saved nothing. The import keeps its state in a registry marker, so it carries over from one
 * process to the next.
 */
#include "plugin_installer/trust_vars.h"

#include <optional>
#include <string>

#include "logging/log.h"
#include "plugin_installer/payload_check.h"
#include "plugin_installer/plugin_base.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/process_launch.h"
#include "plugin_installer/qltu_utility.h"
#include "win/registry.h"

namespace {

constexpr const wchar_t* kSecurityKey = L"SOFTWARE\\Microsoft\\.NETFramework\\Security";
constexpr const wchar_t* kTrustManagerKey = L"SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager";
constexpr const wchar_t* kPromptingLevelKey =
    L"SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager\\PromptingLevel";
constexpr const wchar_t* kBackupKey = L"Software\\Norrvale\\NorvCorvidaPlus\\TrustManager";
constexpr const wchar_t* kMakerKey = L"Software\\Norrvale";
// The suffix 12 lies just past the range 1 to 11 that the import cleans up. If the number is
// raised, that loop must grow with it, or the marker replaced here stays behind.
constexpr const wchar_t* kCurrentMarker = L"NorvCorvidaCertificatesImported12";
// These texts serve as value names in both the prompting-level key and the backup key, so a save
// and its restore meet on the same name.
constexpr const wchar_t* kZones[] = {L"MyComputer", L"LocalIntranet", L"Internet", L"TrustedSites",
                                     L"UntrustedSites"};

// Creates a key under HKEY_LOCAL_MACHINE and closes it at once; whether that worked.
bool CreateMachineKey(const wchar_t* sub_key) {
  win::HKEY key = nullptr;
  // RegCreateKeyExW opens a key that already exists and keeps its values, so repeating this in a
  // later process does not lose a backup.
  if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, sub_key, 0, nullptr, win::REG_OPTION_NON_VOLATILE, 0, nullptr,
                           &key, nullptr) != win::ERROR_SUCCESS)
    return false;
  win::RegCloseKey(key);
  return true;
}

// The earlier markers: "NorvCorvidaCertificatesImported", then ...2 to ...11.
std::wstring EarlierMarker(int number) {
  // The first marker has no digit: 1 gives "NorvCorvidaCertificatesImported", 5 gives
  // "NorvCorvidaCertificatesImported5".
  return number == 1 ? std::wstring(L"NorvCorvidaCertificatesImported")
                     : L"NorvCorvidaCertificatesImported" + std::to_wstring(number);
}

}  // namespace

CTrustVarMgr::CTrustVarMgr() : m_strCertMgrPath(plugin_folders::DataFolder() + L"/Plugins/64/certmgr.exe") {}

CTrustVarMgr::~CTrustVarMgr() { CleanTrustRegVariablesList(); }

std::uint32_t CTrustVarMgr::Initialize() {
  NORV_LOG_INFO("CTrustVarMgr::Initialize()\n");
  if (m_bInitialized) return 1;
  // Parents come before children, and the chain stops at the first key that cannot be created. The
  // outcome is not reported: the method returns 1 either way.
  if (CreateMachineKey(kSecurityKey) && CreateMachineKey(kTrustManagerKey)) CreateMachineKey(kPromptingLevelKey);
  CreateMachineKey(kBackupKey);
  m_bInitialized = 1;
  return 1;
}

void CTrustVarMgr::InitializeTrustRegVariablesList() {
  NORV_LOG_INFO("CTrustVarMgr::InitializeTrustRegVariablesList()\n");
  // Without this guard a second call would append the five zones again, and each zone would be
  // saved and restored twice.
  if (m_bListBuilt) return;
  for (const wchar_t* zone : kZones) m_listTrustRegVariables.push_back(std::make_shared<CTrustVariable>(zone, L"Disabled"));
  m_bListBuilt = 1;
}

// The mode picks what happens to each zone; an unknown mode changes nothing. The result tells only
// whether the list had entries, not whether the registry calls worked.
std::uint32_t CTrustVarMgr::ProcessRegVariableList(std::uint32_t mode) {
  NORV_LOG_INFO("CTrustVarMgr::ProcessRegVariableList()\n");
  NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: m_listTrustRegVariables count = %d, operation = %d\n",
                 static_cast<int>(m_listTrustRegVariables.size()), static_cast<int>(mode));
  for (const auto& variable : m_listTrustRegVariables) {
    NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: pTrustVariable = %zx\n",
                   reinterpret_cast<std::size_t>(variable.get()));
    const std::wstring& zone = variable->m_strName;
    switch (mode) {
      case REG_VAR_OPS_SAVE_AND_REPLACE: {
        // An empty text counts as having no level, so a missing value and a value with empty text
        // take the same path. The level itself is only read here, never changed.
        const std::wstring level = ReadRegistryString(win::HKEY_LOCAL_MACHINE, kPromptingLevelKey, zone);
        if (level.empty()) {
          NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_SAVE_AND_REPLACE: no previous values\n");
          variable->m_bPreviousValue = 0;
        } else {
          NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_SAVE_AND_REPLACE: prev var %ls = %ls\n",
                         zone.c_str(), level.c_str());
          // The flag promises a backup to restore from: set it only when there is one.
          const bool saved = WriteRegistryString(win::HKEY_LOCAL_MACHINE, kBackupKey, zone, level);
          variable->m_bPreviousValue = saved ? 1 : 0;
          // Keeps two cases apart that both leave m_bPreviousValue at 0: a zone that had no level,
          // which the restore deletes, and a zone whose level could not be copied, which the
          // restore must not touch.
          variable->m_bSaveFailed = !saved;
        }
        break;
      }
      case REG_VAR_OPS_RESTORE: {
        NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: prev val flag = %d\n",
                       static_cast<int>(variable->m_bPreviousValue));
        // This test has to come first. A zone whose save failed also has m_bPreviousValue 0, so
        // the next branch would delete a level that has no backup.
        if (variable->m_bSaveFailed) {
          // The zone had a level that could not be backed up; nothing changed it, so keep it.
          NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: %ls was not saved, left as it is\n",
                         zone.c_str());
        } else if (variable->m_bPreviousValue == 0) {
          NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: prev val FALSE, variable %ls\n",
                         zone.c_str());
          // The zone had no level at the save, so whatever stands there now came later and goes.
          // New list entries start with flag 0 too, so this mode relies on a save having run on
          // the same list.
          const bool deleted = DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kPromptingLevelKey, zone, 0);
          NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: DeleteRegistryValue returned %d\n",
                         static_cast<int>(deleted));
        } else {
          NORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: prev val true\n");
          const std::wstring level = ReadRegistryString(win::HKEY_LOCAL_MACHINE, kBackupKey, zone);
          if (!level.empty()) {  // a zone without a backup value keeps its level
            WriteRegistryString(win::HKEY_LOCAL_MACHINE, kPromptingLevelKey, zone, level);
            // The backup is used up with the restore, so a later direct restore finds nothing for
            // this zone and leaves it alone.
            DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kBackupKey, zone, 0);
          }
        }
        break;
      }
      case REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT: {
        // The flags are not consulted here, because they describe a save by this process while the
        // backup may come from an earlier one. The backup value alone decides.
        const std::wstring level = ReadRegistryString(win::HKEY_LOCAL_MACHINE, kBackupKey, zone);
        NORV_LOG_DEBUG(
            "CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT: restoring var %ls = %ls\n",
            zone.c_str(), level.c_str());
        if (!level.empty()) {
          WriteRegistryString(win::HKEY_LOCAL_MACHINE, kPromptingLevelKey, zone, level);
          DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kBackupKey, zone, 0);
        }
        break;
      }
      default:
        break;
    }
  }
  return m_listTrustRegVariables.empty() ? 0 : 1;
}

std::uint32_t CTrustVarMgr::WriteTrustRegVariables() {
  NORV_LOG_INFO("CTrustVarMgr::WriteTrustRegVariables()\n");
  // A second save would copy the present levels over the original ones: with "Enabled" in the
  // backup and "Disabled" set since, "Enabled" would be lost. The flag is set even when the list
  // is empty, so build the list first.
  if (!m_bSaved) {
    ProcessRegVariableList(REG_VAR_OPS_SAVE_AND_REPLACE);
    m_bSaved = 1;
  }
  return 1;
}

std::uint32_t CTrustVarMgr::RestoreUserOfficeEnv() {
  NORV_LOG_INFO("CTrustVarMgr::RestoreUserOfficeEnv()\n");
  NORV_LOG_DEBUG("CTrustVarMgr::RestoreUserOfficeEnv: calling ProcessRegVariableList\n");
  const std::uint32_t result = ProcessRegVariableList(REG_VAR_OPS_RESTORE);
  NORV_LOG_DEBUG("CTrustVarMgr::RestoreUserOfficeEnv: ProcessRegVariableList returned %d\n", static_cast<int>(result));
  return result;
}

std::uint32_t CTrustVarMgr::RestoreRegistryVariablesDirect() {
  ProcessRegVariableList(REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT);
  return 1;
}

void CTrustVarMgr::CleanTrustRegVariablesList() {
  NORV_LOG_INFO("CTrustVarMgr::CleanTrustRegVariablesList()\n");
  // The save flags go with the entries, so a restore has to run before this. m_bSaved stays set,
  // and WriteTrustRegVariables saves nothing for a list built afterwards.
  m_listTrustRegVariables.clear();
  m_bListBuilt = 0;
}

std::uint32_t CTrustVarMgr::ImportCertificatesAndSetTrustVars(std::uint32_t bSkipImport, std::uint32_t bSkipTrustVars) {
  NORV_LOG_INFO("CTrustVarMgr::ImportCertificatesAndSetTrustVars: bSkipImport, bSkipTrustVars = %d, %d\n",
                static_cast<int>(bSkipImport), static_cast<int>(bSkipTrustVars));
  if (!bSkipTrustVars) WriteTrustRegVariables();

  // Runs even when the import is skipped. A marker with an empty text reads like a missing one and
  // stays.
  for (int number = 1; number <= 11; ++number) {
    const std::wstring marker = EarlierMarker(number);
    if (!ReadRegistryString(win::HKEY_LOCAL_MACHINE, kMakerKey, marker).empty())
      DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kMakerKey, marker, 0);
  }

  std::uint32_t result = 1;
  const bool imported = EqualNoCase(ReadRegistryString(win::HKEY_LOCAL_MACHINE, kMakerKey, kCurrentMarker), L"True");
  if (!imported && !bSkipImport) {
    const std::wstring tool = plugin_folders::DataFolder() + L"/Plugins/64/certmgr.exe";
    NORV_LOG_DEBUG("CTrustVarMgr::ImportCertificatesAndSetTrustVars: strExe2 = %ls\n", tool.c_str());
    const std::wstring certificate = plugin_folders::DataFolder() + L"/Plugins/" + kPayloadCertificateName;
    // The tool runs as root and the certificate becomes a trusted root: neither may have been
    // replaced by anyone but root. The tool is checked once, held open, and both runs (one per
    // certificate store) start the file that was checked.
    const std::optional<TrustedPayloadFile> checked_tool =
        OpenTrustedPayloadFile(tool, PayloadFileKind::kProgram);
    // A refused tool ends the test early, so the certificate is then not checked at all.
    if (!checked_tool || !IsTrustedPayloadFile(certificate, PayloadFileKind::kData)) {
      NORV_LOG_ERROR("CTrustVarMgr::ImportCertificatesAndSetTrustVars: the certificate tool or the certificate "
                     "failed the payload check, nothing imported\n");
      result = 0;
    } else {
      // The descriptor belongs to checked_tool, which therefore has to outlive both launches.
      const int program = checked_tool->Descriptor();
      win::DWORD launched =
          LaunchProgramAndWait(tool, L"-add " + certificate + L" -s -r localMachine root", 1, program);
      NORV_LOG_DEBUG("CTrustVarMgr::ImportCertificatesAndSetTrustVars: root: Launch returned %x\n", launched);
      // The second store is tried only after the first run returned 0. Any other value, a failure
      // to launch included, skips it and makes the result 0.
      if (launched == 0) {
        launched = LaunchProgramAndWait(
            tool, L"-add " + certificate + L" -s -r localMachine trustedpublisher", 1, program);
        NORV_LOG_DEBUG("CTrustVarMgr::ImportCertificatesAndSetTrustVars: trustedpublisher: Launch returned %x\n",
                       launched);
        // The marker is written only when both stores were served. After a failure in either, it
        // is not written, and the next call starts again with "root".
        if (launched == 0) WriteRegistryString(win::HKEY_LOCAL_MACHINE, kMakerKey, kCurrentMarker, L"True");
      }
      result = launched == 0 ? 1 : 0;
    }
  }
  NORV_LOG_INFO("CTrustVarMgr::ImportCertificatesAndSetTrustVars: returning %d\n", static_cast<int>(result));
  return result;
}
