#include "testing/installer_harness/fixture_machine.h"

#include <filesystem>

#include "standins/identity.h"
#include "standins/layout_files.h"
#include "standins/registry_json.h"
#include "standins/utf.h"
#include "testing/installer_harness/host_tools.h"
#include "testing/pki/test_pki.h"

namespace testing_support::installer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPromptingLevelKey =
    "HKLM\\SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager\\PromptingLevel";
constexpr const char* kForceInstallKey = "HKCU\\SOFTWARE\\Norrvale\\NorvCorvidaPlus\\PluginInstaller\\ForceInstallResult";

void write_text(const fs::path& file, const std::string& text) { standins::layout::write_file(file, text); }

void install_host_tools(const TempSystemRoot& root) {
  host_tools::install(root, host_tools::kVstoInstaller);
  host_tools::install(root, host_tools::kRuntimeRedistributable);
  host_tools::install(root, host_tools::kCertificateManager);
  // Lies outside the data folder, where host_tools::install puts its copies, so it is installed by
  // its full path below the root.
  root.install_tool("Windows/System32/rundll32.exe");
  // The product's certificate: a CA of its own, so that a trusted-root import is visible apart
  // from the test CA.
  static const std::string certificate = [] {
    // Runs once per test process: roots prepared later get the same certificate bytes.
    const auto ca = pki::make_ca({.common_name = "Norrvale Add-in Root"});
    return pki::certificate_der(ca.certificate_pem);
  }();
  write_text(plugin_payload::data_folder(root.path()) / "Plugins/NorvCorvidaPlus.cer", certificate);
}

}  // namespace

void prepare_machine(const TempSystemRoot& root, const machine& state) {
  const fs::path& r = root.path();
  plugin_payload::write_payload(r, state.payload);
  if (state.host_tools) install_host_tools(root);

  if (state.cep_host) plugin_payload::add_cep_host(r);
  for (const int year : state.illustrator_years) plugin_payload::add_illustrator(r, year);
  for (const int variant : state.lightroom_variants) {
    plugin_payload::add_lightroom(r, variant);
    // Sits inside the loop, so lightroom_installed has no effect while lightroom_variants is
    // empty.
    if (state.lightroom_installed)
      write_text(plugin_payload::lightroom_plugin_folder(r, variant) / "Info.lua",
                 plugin_payload::lightroom_info(state.payload.lightroom_version_table));
  }
  // Does not depend on cep_host: a version given here writes the manifest either way.
  if (state.adobe_installed)
    write_text(plugin_payload::cep_extension_folder(r) / "CSXS/manifest.xml",
               plugin_payload::cep_manifest(*state.adobe_installed));

  for (const auto& [app, version] : state.addins) {
    // "Excel" becomes NorvCorvidaPlusExcelAddin. addin_registered builds the same name, so the two
    // must change together. Text that cannot be converted turns into an empty string without an
    // error.
    const auto name = standins::utf::to_wide("NorvCorvidaPlus" + app + "Addin").value_or(L"");
    plugin_payload::add_uninstall_entry(alice_sid(), name, name, standins::utf::to_wide(version).value_or(L""));
  }

  nlohmann::json registry = state.registry;
  // The assignment replaces the whole key, including values that state.registry holds under it;
  // the prompting levels and forced installs below are merged into theirs instead.
  if (state.runtime_installed) registry[kVstoRuntimeKey] = {{"DisplayVersion", {{"sz", "10.0.60910"}}}};
  // The check matters because operator[] creates a missing key as null, which would then be
  // imported with no values in it.
  if (!state.prompting_levels.empty()) {
    auto& levels = registry[kPromptingLevelKey];
    for (const auto& [zone, level] : state.prompting_levels) levels[zone] = {{"sz", level}};
  }
  if (state.certificate_marker)
    registry["HKLM\\Software\\Norrvale"] = {{"NorvCorvidaCertificatesImported12", {{"sz", "True"}}}};
  if (!state.forced_installs.empty()) {
    auto& forced = registry[kForceInstallKey];
    for (const auto& guid : state.forced_installs) forced[guid] = {{"dword", 1}};
  }
  if (!registry.empty()) standins::registry_json::import_json(registry);
}

std::wstring alice_sid() { return standins::utf::to_wide(standins::find_account("alice")->sid).value_or(L""); }

// Existence is tested by exporting the key: a std::runtime_error counts as "not registered", and
// other exceptions reach the caller.
bool addin_registered(const std::string& app) {
  const std::string key = "HKU\\" + standins::utf::to_utf8(alice_sid()).value_or("") +
                          "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NorvCorvidaPlus" + app + "Addin";
  try {
    standins::registry_json::export_json(key);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

machine everything_older() {
  machine m;
  m.runtime_installed = true;
  m.certificate_marker = true;
  m.adobe_installed = "1.60.0.0";
  m.illustrator_years = {2020, 2021, 2022, 2023};
  // Uses the payload's own version, so prepare_machine writes a current Info.lua; only
  // put_older_parts makes the plug-in old.
  m.payload.lightroom_version_table = plugin_payload::lightroom_version_table(m.payload.version);
  m.lightroom_variants = {1, 2};
  m.lightroom_installed = true;
  return m;
}

std::string older_lightroom_info() {
  return plugin_payload::lightroom_info("VERSION = { major=7, minor=1, revision=0, build=100, },");
}

// The years and variants repeat those of everything_older; keep both lists in step.
void put_older_parts(const TempSystemRoot& root) {
  for (const int year : {2020, 2021, 2022, 2023})
    write_text(plugin_payload::illustrator_plugin_file(root.path(), year), kOlderIllustratorFile);
  for (const int variant : {1, 2})
    write_text(plugin_payload::lightroom_plugin_folder(root.path(), variant) / "Info.lua",
               older_lightroom_info());
}

}  // namespace testing_support::installer
