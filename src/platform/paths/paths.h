#pragma once
// norv::paths: where the product lives on the machine. Folders, product files, staging files for
// dumps and logs, names and fixed values, computed afresh on every call (known folders, the
// temporary folder and one feature flag are consulted each time). Folder results are UTF-8
// native paths; registry keys keep their backslashes. Any thread may call any getter.
//
// A failed known-folder lookup (logged by get_known_folder_path) gives an empty folder, so the
// join leaves the relative remainder ("NorvCorvidaPlus"). The temporary-folder getters pass on
// the norv::filesystem::filesystem_error of temp_directory_path.

#include <functional>
#include <string>
#include <vector>

namespace norv::paths {

// The maker's folder: the registry's vendor key ("Software\Norrvale") and the shared folder under
// ProgramData that holds the plug-in payload (plugin_payload_root).
inline constexpr const char* maker_folder_name = "Norrvale";

// Folders.
std::string install_root();        // <Program Files>/NorvCorvidaPlus
std::string frontend_root();       // the same folder
std::string voice_root();          // <Program Files>/NorvCorvidaPlus/norvvoice
std::string integrations_root();   // <install_root>/integrations
std::string data_dir();            // <install_root>/data, or the source tree's data with the flag
std::string card_presets_dir();    // <data_dir>/card_presets
std::string system_dir();          // the system folder
std::string program_data_root();   // <ProgramData>/NorvCorvidaPlus
std::string plugin_payload_root();  // <ProgramData>/Norrvale/NorvCorvidaPlus, a folder of its own
std::string log_staging_dir();     // <temp>/com.norv.xlog.temp
std::string installer_logs_dir();  // <temp>/com.norv.rs.installer.logs
std::string source_root();         // the source tree this program was built from

// Product files.
std::string devices_json_path();
std::string features_cache_path();
std::string installation_json_path();
std::string app_permissions_path();
std::string cross_supported_devices_path();
std::string main_app_executable_path();
std::string frontend_executable_path();
std::string plugin_installer_path();
std::string plugin_installer_as_user_path();
std::string devices_json_pipeline_uri();

// Staging files in log_staging_dir for a component (used byte for byte, may be empty); all but
// logs_archive_path carry the calling process's id.
std::string agent_sample_meta_path(const std::string& component);
std::string updater_sample_meta_path(const std::string& component);
std::string voice_sample_meta_path(const std::string& component);
std::string agent_dump_path(const std::string& component);
std::string updater_dump_path(const std::string& component);
std::string voice_dump_path(const std::string& component);
std::string inmemory_log_path(const std::string& component);
std::string process_log_archive_path(const std::string& component);
std::string logs_archive_path(const std::string& component);

// Names and fixed values.
std::string shared_support_folder_name();
std::string frontend_process_name();
std::string product_name();
std::string default_application_id();
std::string default_update_channel_name();
std::string default_channel_password();
std::string default_pipeline_base_url();
std::vector<std::string> pipeline_base_urls();
std::string updater_file_prefix();
std::string agent_executable_name();
std::string appbroker_executable_name();
std::string updater_executable_name();
std::string product_registry_key();        // Software\Norrvale\NorvCorvidaPlus
std::wstring product_registry_data_key();  // Software\Norrvale\NorvCorvidaPlus\Data
// The product's RSA public key (PEM), which checks its depots' signatures; the copy comes from the
// second, identical lookup the configuration fills its second key field from.
std::string product_public_key();
std::string product_public_key_copy();

// How data_dir asks the feature-flag store for "use_configs_from_source_enabled". The store
// installs its lookup when it is created; until then every flag reads as its default. The
// flag store sits above this module (it reads features_cache_path), hence the indirection.
using FeatureFlagReader = std::function<bool(const std::string& key, bool default_value)>;
void set_feature_flag_reader(FeatureFlagReader reader);

}  // namespace norv::paths
