/*
 * Computes the product's folders, file paths, names and registry keys. Most paths start from a
 * known folder or the temporary folder, and the more specific functions build on the root ones, so
 * a change to a root moves everything below it. Nothing here creates a folder or checks that a
 * file exists. Paths are worked out anew on each call, and the only state that changes is the
 * feature flag reader, which can redirect the data folder.
 */
#include "platform/paths/paths.h"

#include <mutex>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "platform/platform_utils.h"
#include "standins/path_text.h"
#include "transport_keys/application_keys.h"
#include "win/known_folders.h"

#ifndef NORV_SOURCE_ROOT
#error "NORV_SOURCE_ROOT must name the source tree"
#endif

namespace norv::paths {
namespace {

using norv::filesystem::path;

constexpr const char* kProductFolder = "NorvCorvidaPlus";
constexpr const char* kSourceRoot = NORV_SOURCE_ROOT;
constexpr const char* kStagingFolder = "com.norv.xlog.temp";
constexpr const char* kInstallerLogsFolder = "com.norv.rs.installer.logs";
const std::string kRegistryVendorKey = std::string("Software\\") + maker_folder_name;
constexpr const char* kUseConfigsFromSource = "use_configs_from_source_enabled";

// Production update host, cloud-storage bucket host, production and staging pipeline hosts.
const char* const kPipelineBaseUrls[] = {
    "https://updates.norrvale.example",
    "https://depots.norrvale-cdn.example",
    "https://pipeline.norrvale.example",
    "https://pipeline-staging.norrvale.example",
};

// Guards `g_reader`, which one thread may replace while another looks up a flag.
std::mutex g_reader_mutex;
FeatureFlagReader g_reader;

// Copies the reader under the lock and calls it after the lock is released, so a slow reader holds
// nobody up and a reader that itself asks for a path here does not deadlock on the mutex. With no
// reader set, the caller's default is the answer.
bool flag_enabled(const std::string& key, bool default_value) {
  FeatureFlagReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    reader = g_reader;
  }
  return reader ? reader(key, default_value) : default_value;
}

path known_folder(const win::KNOWNFOLDERID& id) {
  return path(norv::util::platform::get_known_folder_path(id, nullptr));
}

std::string join(const path& left, const path& right) { return (left / right).string(); }

// Gives the path only; whoever writes the file has to make sure that the staging folder exists.
std::string staging_file(const std::string& name) { return join(path(log_staging_dir()), path(name)); }

std::string process_id_text() { return std::to_string(norv::util::platform::current_process_id()); }

// "norvcorvidaplus_<pid>_<role>_<component><suffix>"
std::string sample_file(const char* role, const std::string& component, const char* suffix) {
  // With process id 4242, role "agent", component "core" and suffix "_sample.dmp" the name is
  // norvcorvidaplus_4242_agent_core_sample.dmp. The id keeps processes running at the same time
  // from sharing a file.
  return staging_file("norvcorvidaplus_" + process_id_text() + "_" + role + "_" + component + suffix);
}

}  // namespace

// `frontend_root` gives the same folder, and `main_app_executable_path` joins the same parts
// itself, so a change of install location has to be made in each of them.
std::string install_root() { return join(known_folder(win::FOLDERID_ProgramFiles), kProductFolder); }
std::string frontend_root() { return join(known_folder(win::FOLDERID_ProgramFiles), kProductFolder); }
std::string voice_root() {
  return join(known_folder(win::FOLDERID_ProgramFiles) / path(kProductFolder), "norvvoice");
}
std::string integrations_root() { return join(path(install_root()), "integrations"); }

std::string data_dir() {
  // The flag is read on every call, so the folder can change while the process runs if the
  // reader's answer does. Without a reader the installed folder is used.
  if (flag_enabled(kUseConfigsFromSource, false)) return join(path(source_root()), "depots/velan/data");
  return join(path(install_root()), "data");
}

// Follows `data_dir`, so the flag that switches to the source tree moves the presets as well.
std::string card_presets_dir() { return join(path(data_dir()), "card_presets"); }
std::string system_dir() {
  return norv::util::platform::get_known_folder_path(win::FOLDERID_System, nullptr);
}
std::string program_data_root() { return join(known_folder(win::FOLDERID_ProgramData), kProductFolder); }
// The plug-in payload folder is a fixed Windows path (the product's installer lays it down there),
// not a known-folder lookup.
std::string plugin_payload_root() {
  // Built as Windows text with backslashes and then converted by `from_windows`, unlike the other
  // folders, which are joined from path parts.
  const std::string windows_text = std::string("C:\\ProgramData\\") + maker_folder_name + "\\" + kProductFolder;
  return standins::path::from_windows(windows_text).string();
}
std::string log_staging_dir() { return join(norv::filesystem::temp_directory_path(), kStagingFolder); }
std::string installer_logs_dir() {
  return join(norv::filesystem::temp_directory_path(), kInstallerLogsFolder);
}
std::string source_root() { return kSourceRoot; }

std::string devices_json_path() { return join(path(program_data_root()), "devices.json"); }
std::string features_cache_path() { return join(path(program_data_root()), "features_cache.json"); }
std::string installation_json_path() { return join(path(program_data_root()), "installation.json"); }
std::string app_permissions_path() { return join(path(install_root()), "app_permissions.json"); }
std::string cross_supported_devices_path() {
  return join(path(install_root()) / path(shared_support_folder_name()), "CrossSupportedDevices.json");
}
std::string main_app_executable_path() {
  return join(known_folder(win::FOLDERID_ProgramFiles) / path(kProductFolder), "norvcorvidaplus.exe");
}
std::string frontend_executable_path() { return main_app_executable_path(); }
std::string plugin_installer_path() { return join(path(install_root()), "Quillet.exe"); }
std::string plugin_installer_as_user_path() { return join(path(install_root()), "Quillet2.exe"); }
// A pipeline address, not a file path: it is kept as fixed text with forward slashes and does not
// go through `join`.
std::string devices_json_pipeline_uri() { return "pipeline://norvcorvidaplus/data/devices.json"; }

// The meta file and the dump of one role and component differ only in their suffix, so the two can
// be matched by name within a process.
std::string agent_sample_meta_path(const std::string& component) {
  return sample_file("agent", component, "_sample_meta.txt");
}
std::string updater_sample_meta_path(const std::string& component) {
  return sample_file("updater", component, "_sample_meta.txt");
}
std::string voice_sample_meta_path(const std::string& component) {
  return sample_file("voice", component, "_sample_meta.txt");
}
std::string agent_dump_path(const std::string& component) {
  return sample_file("agent", component, "_sample.dmp");
}
std::string updater_dump_path(const std::string& component) {
  return sample_file("updater", component, "_sample.dmp");
}
std::string voice_dump_path(const std::string& component) {
  return sample_file("voice", component, "_sample.dmp");
}
// Carries the process id but no role, so two roles in one process that use the same component name
// would get the same file.
std::string inmemory_log_path(const std::string& component) {
  return staging_file("norvcorvidaplus_" + process_id_text() + "_" + component + "_inmemory.log");
}
std::string process_log_archive_path(const std::string& component) {
  return staging_file("norvcorvidaplus_" + process_id_text() + "_" + component + "_log.zip");
}
// Has no process id, unlike the archive above: every process asking for the same component gets
// the same path, and a later archive takes the name of an earlier one.
std::string logs_archive_path(const std::string& component) {
  return staging_file(std::string("NorvCorvidaPlus") + "_" + component + "-logs.zip");
}

std::string shared_support_folder_name() { return "SharedSupportWin"; }
std::string frontend_process_name() { return "norvcorvidaplus"; }
std::string product_name() { return "corvidaplus"; }
std::string default_application_id() { return "corvidaplus4"; }
std::string default_update_channel_name() { return "public"; }
std::string default_channel_password() { return ""; }
std::string default_pipeline_base_url() { return kPipelineBaseUrls[0]; }
// Returns a fresh copy in table order, so a caller may reorder or trim its list without affecting
// others.
std::vector<std::string> pipeline_base_urls() {
  return std::vector<std::string>(std::begin(kPipelineBaseUrls), std::end(kPipelineBaseUrls));
}
std::string updater_file_prefix() { return "norrvale_velan_updater"; }
std::string agent_executable_name() { return "norvcorvidaplus_agent.exe"; }
std::string appbroker_executable_name() { return "norvcorvidaplus_appbroker.exe"; }
std::string updater_executable_name() { return "norvcorvidaplus_updater.exe"; }

// Registry keys are joined with a backslash: the registry is its own namespace, not a file path.
std::string product_registry_key() { return kRegistryVendorKey + "\\" + kProductFolder; }
// The backslashes are written into the text before `path` sees it; `path` serves here only to turn
// the finished key into wide text.
std::wstring product_registry_data_key() { return path(product_registry_key() + "\\Data").wstring(); }

std::string product_public_key() { return pipeline::depot_validators::get_application_key("corvidaplus"); }
std::string product_public_key_copy() { return pipeline::depot_validators::get_application_key("corvidaplus"); }

// Replaces the reader for all later lookups; an empty one brings back the callers' defaults. A
// lookup that has already copied the old reader still finishes with it, so whatever that reader
// refers to must outlive such calls.
void set_feature_flag_reader(FeatureFlagReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_reader = std::move(reader);
}

}  // namespace norv::paths
