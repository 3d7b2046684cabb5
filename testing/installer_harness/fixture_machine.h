#pragma once
// The plug-in installer's fixture machine: a fresh system root (TempSystemRoot, alice an
// administrator at the console) set up as the product's installer and the user's history would
// leave it. What a test does not ask for is absent.
//
//   - the payload in the data folder (plugin_payload.h), with the host tools as signed copies of
//     standin-tool: the VSTO installer, the VSTO runtime redistributable, certmgr.exe with the
//     product's certificate, and rundll32.exe for the ClickOnce clean-up;
//   - host applications: the CEP extensions folder, Illustrator years, Lightroom Classic variants;
//   - installed plug-ins: the CEP extension (its manifest version), the Lightroom plug-in, Office
//     add-ins as uninstall entries in alice's hive;
//   - registry state: the VSTO runtime's entry, the .NET prompting levels, the certificate marker
//     and forced-install values (in HKEY_CURRENT_USER of the account the run acts as).
//
// Call on the test's main thread, before the run; see TempSystemRoot for the identity.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace testing_support::installer {

// The integration GUIDs of the plug-ins.
inline constexpr const char* kAdobeGuid = "18f4ca02ad3f3a1b";        // CEP extension
inline constexpr const char* kIllustratorGuid = "5c018ceeb4979712";  // CEP extension and .aip files
inline constexpr const char* kLightroomGuid = "d53155da84dfb749";
inline constexpr const char* kExcelGuid = "6318a727d31bc5d7";
inline constexpr const char* kPowerPointGuid = "f265758a5c0c92d3";
inline constexpr const char* kWordGuid = "facafed1e789dace";
inline constexpr const char* kVstoRuntimeGuid = "15dda906dfdffc11";

// The VSTO runtime's uninstall entry, as registry_json.h names keys.
inline constexpr const char* kVstoRuntimeKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "Microsoft Visual Studio 2010 Tools for Office Runtime (x64)";

struct machine {
  plugin_payload::Payload payload{};
  bool host_tools = true;          // signed VSTO installer, runtime redistributable, certmgr, rundll32
  bool runtime_installed = false;  // the VSTO runtime's uninstall entry (10.0.60910)
  bool cep_host = true;
  std::vector<int> illustrator_years{};
  std::vector<int> lightroom_variants{};
  // The CEP extension as installed, with this manifest version.
  std::optional<std::string> adobe_installed{};
  // The Lightroom plug-in installed in every variant of lightroom_variants.
  bool lightroom_installed = false;
  // Office add-ins registered in alice's hive: "Excel", "PowerPoint" or "Word" -> DisplayVersion.
  std::map<std::string, std::string> addins{};
  // .NET trust manager prompting levels: zone -> level.
  std::map<std::string, std::string> prompting_levels{};
  // The current certificate marker, set to "True" (the certificate counts as imported).
  bool certificate_marker = false;
  // Integration GUIDs with a forced-install value (a REG_DWORD).
  std::vector<std::string> forced_installs{};
  // Anything else, in the form of standins/registry_json.h.
  nlohmann::json registry = nlohmann::json::object();
};

// Sets `state` up in `root`.
void prepare_machine(const TempSystemRoot& root, const machine& state);

// alice's SID, as the machine description gives it.
std::wstring alice_sid();

// Whether alice's hive holds the add-in's uninstall entry ("Excel", "PowerPoint", "Word").
bool addin_registered(const std::string& app);

// Everything older than the payload, as an upgrade finds it: the VSTO runtime and the certificate,
// the CEP extension 1.60.0.0, Illustrator 2020 to 2023 and the Lightroom Classic plug-in in both
// variants, no Office add-in. Prepare it, then put_older_parts gives each Illustrator year an older
// version's plug-in file and the Lightroom Classic plug-in the older description.
machine everything_older();
void put_older_parts(const TempSystemRoot& root);
// What put_older_parts writes: an older Illustrator plug-in file, and the Lightroom Classic
// plug-in's description at 7.1.100.
inline constexpr const char* kOlderIllustratorFile = "the old version's aip";
std::string older_lightroom_info();

}  // namespace testing_support::installer
