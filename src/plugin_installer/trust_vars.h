#pragma once
// CTrustVarMgr: the .NET trust manager's prompting levels and the product's certificate.
//
// Before a plug-in that needs trust (the Office add-ins, the VSTO runtime) is processed, the
// manager saves the prompting level of the five security zones into the product's backup key and
// imports the payload's certificate into the machine's "root" and "trustedpublisher" stores with
// the payload's certmgr.exe; a marker under the maker's key records the import. At the end of the
// run (or on the switch "/r") it restores the saved levels.
//
// All keys are under HKEY_LOCAL_MACHINE, the backup key included: one hive serves creation, save
// and both restores. A zone's previous-value flag is set only after its backup was written, and a
// restore leaves a zone alone when it has no backup value for it (or its save failed), so a
// failed write never replaces a machine's level with an empty text.
//
// certmgr.exe and the certificate are used only after the payload check (payload_check.h): the
// tool runs as root and the certificate becomes a trusted root.
//
// One process-wide instance, used by the installer's main thread only; no lock.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

// One security zone's prompting level.
class CTrustVariable {
 public:
  CTrustVariable(std::wstring zone, std::wstring value) : m_strName(std::move(zone)), m_strValue(std::move(value)) {}

  std::wstring m_strName;   // the zone: the value name in the prompting-level and backup keys
  std::wstring m_strValue;  // "Disabled"; never written
  std::uint32_t m_bPreviousValue = 0;  // 1 once the zone's non-empty level was copied to the backup
  bool m_bSaveFailed = false;          // the zone had a level, but its backup could not be written
};

class CTrustVarMgr {
 public:
  enum REG_VAR_OPS : std::uint32_t {
    REG_VAR_OPS_NONE = 0,
    REG_VAR_OPS_SAVE_AND_REPLACE = 1,
    REG_VAR_OPS_RESTORE = 2,
    REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT = 3,
  };

  CTrustVarMgr();
  ~CTrustVarMgr();
  CTrustVarMgr(const CTrustVarMgr&) = delete;
  CTrustVarMgr& operator=(const CTrustVarMgr&) = delete;

  // Creates the prompting-level key and the backup key (once per process); always 1.
  std::uint32_t Initialize();
  // Builds the five zone variables, once until CleanTrustRegVariablesList.
  void InitializeTrustRegVariablesList();
  // Applies `mode` to every variable; 1 when the list holds at least one variable, else 0.
  std::uint32_t ProcessRegVariableList(std::uint32_t mode);
  // Saves the levels (mode 1) once per process; always 1.
  std::uint32_t WriteTrustRegVariables();
  // Restores what the save copied (mode 2).
  std::uint32_t RestoreUserOfficeEnv();
  // Restores whatever the backup key holds (mode 3, the switch "/r"); always 1.
  std::uint32_t RestoreRegistryVariablesDirect();
  // Saves the levels unless `bSkipTrustVars`, removes the earlier markers, and imports the
  // certificate unless `bSkipImport` or the current marker holds "True" (case ignored). 1 when
  // nothing was run or the last tool run returned 0; else 0.
  std::uint32_t ImportCertificatesAndSetTrustVars(std::uint32_t bSkipImport, std::uint32_t bSkipTrustVars);
  void CleanTrustRegVariablesList();

  std::list<std::shared_ptr<CTrustVariable>> m_listTrustRegVariables;
  std::uint32_t m_bListBuilt = 0;
  std::uint32_t m_bInitialized = 0;
  std::uint32_t m_bSaved = 0;
  std::wstring m_strCertMgrPath;
};

// The certificate file of the payload, in <data folder>/Plugins.
inline constexpr const wchar_t* kPayloadCertificateName = L"NorvCorvidaPlus.cer";
