#pragma once
// The product's web services, identifiers, file names and prefixes, in one place.
//
// Hosts live under the reserved ".example" domain: this build talks to no real service, and a
// deployment points the few services the system really calls at its own hosts through settings
// (see service_settings.h). Only the updater name, the pipeline base URLs (application paths),
// the brand service and the geo-location service are read by this system; the rest is carried for the product's other
// components. Constants are immutable and may be read from any thread.

#include <string>

namespace norv::configuration::endpoints {

// 1: the identifier of another application of the product.
inline const std::string other_application_id = "vesta";
// 2-4: project web service and account service.
inline const std::string project_web_service_url = "https://projects.norrvale.example";
inline const std::string account_service_sandbox_url = "https://accounts-sandbox.norrvale.example";
inline const std::string account_service_production_url = "https://accounts.norrvale.example";
// 5-6: account-service client identifiers; defaults of the settings in service_settings.h.
inline const std::string default_account_client_id_sandbox = "e82b6f17-9a4c-4d35-8f02-c1b9e6a37d54";
inline const std::string default_account_client_id_production = "7d3e9a41-2c58-4e1c-9a16-b4a7c2d5e803";
// 7-9: data pipeline.
inline const std::string data_pipeline_staging_url = "https://data-staging.norrvale.example";
inline const std::string data_pipeline_production_url = "https://data.norrvale.example";
inline const std::string data_pipeline_application_id = "corvidaplus";
// 10-13: identity service and the maker's website.
inline const std::string identity_service_sandbox_url = "https://id-sandbox.norrvale.example/";
inline const std::string identity_service_production_url = "https://id.norrvale.example/";
inline const std::string website_prestage_url = "https://prestage.norrvale.example/";
inline const std::string website_production_url = "https://www.norrvale.example/";
// 14-18: backup, a further service and the development service.
inline const std::string backup_service_production_url = "https://backup.norrvale.example";
inline const std::string backup_service_staging_url = "https://backup-staging.norrvale.example";
inline const std::string further_service_production_url = "https://services.norrvale.example";
inline const std::string further_service_staging_url = "https://services-staging.norrvale.example";
inline const std::string development_service_url = "https://dev.norrvale.example";
// 19-22: update service.
inline const std::string update_service_beta_url = "https://updates-beta.norrvale.example";
inline const std::string update_service_production_url = "https://updates.norrvale.example";
inline const std::string update_service_application_id = "corvidaplus";
inline const std::string update_service_second_application_id = "corvidaplus";
// 23-25: device compatibility.
inline const std::string device_compatibility_service_url = "https://compatibility.norrvale.example";
inline const std::string device_compatibility_signature_file = "DeviceCompatibility.json.sigx";
inline const std::string device_compatibility_list_file = "DeviceCompatibility.json";
// The geo-location service that the region lookup asks (the host alone); the default of the
// setting in service_settings.h.
inline const std::string geo_location_service_url = "https://geo.norrvale.example";
// 26-28: file-name prefixes and the updater's name (also the updater pipe's name).
inline const std::string agent_file_prefix = "norrvale_velan_agent-";
inline const std::string voice_component_file_prefix = "norrvale_velan_norvvoice-";
inline const std::string updater_name = "norrvale_velan_updater";

}  // namespace norv::configuration::endpoints
