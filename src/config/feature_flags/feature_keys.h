#pragma once
// The names of the feature flags. Every place that asks a flag passes one of these keys to the
// feature-flag store (features.h) with its own default. The texts are compared exactly: letter
// case counts, and "device_enabled." and "device_unified_profiles_migration_enabled." end in a dot
// (so only the JSON flag list can set them; a list-file name must end in a letter or digit).
//
// The defaults the system asks with are noted beside the keys it reads.

#include <string>

namespace norv::util::feature_flags::keys {

inline const std::string TP_support_enabled = "TP_support_enabled";
inline const std::string ai_overlay_disabled = "ai_overlay_disabled";
inline const std::string analog_memory = "analog_memory";
inline const std::string app_events_trigger_enabled = "app_events_trigger_enabled";
inline const std::string bdfu_enabled = "bdfu_enabled";
inline const std::string beta_testing_enabled_velan = "beta_testing_enabled_velan";
inline const std::string bootloader_dfu_enabled = "bootloader_dfu_enabled";
inline const std::string cc_support_enabled = "cc_support_enabled";
inline const std::string chrome_predefined_application_enabled = "chrome_predefined_application_enabled";
inline const std::string closed_beta_dfu = "closed_beta_dfu";
inline const std::string components_restart_enabled = "components_restart_enabled";
inline const std::string crash_macos_installer_on_downloading_enabled = "crash_macos_installer_on_downloading_enabled";
inline const std::string crash_route_enabled = "crash_route_enabled";
inline const std::string deadlock_tracking_enabled = "deadlock_tracking_enabled";
inline const std::string delay_fw_download = "delay_fw_download";
inline const std::string demands_rcvr_build_16 = "demands_rcvr_build_16";
// Asked with default true: device-ownership handling.
inline const std::string device_cross_support_enabled = "device_cross_support_enabled";
inline const std::string device_enabled = "device_enabled.";
inline const std::string device_recommendation_enabled = "device_recommendation_enabled";
inline const std::string device_unified_profiles_migration_enabled = "device_unified_profiles_migration_enabled.";
inline const std::string dext_support_enabled = "dext_support_enabled";
inline const std::string dfu_enabled = "dfu_enabled";
inline const std::string dfu_logging_enabled = "dfu_logging_enabled";
inline const std::string divert_scrollwheel_enabled = "divert_scrollwheel_enabled";
inline const std::string divert_thumbwheel_enabled = "divert_thumbwheel_enabled";
inline const std::string dx9_enforced = "dx9_enforced";
inline const std::string edge_predefined_application_enabled = "edge_predefined_application_enabled";
// Asked with default false: endpoints' heart beat.
inline const std::string endpoint_heart_beat_enabled = "endpoint_heart_beat_enabled";
inline const std::string excel_predefined_application_enabled = "excel_predefined_application_enabled";
inline const std::string exit_deadlock_after_two_mins = "exit_deadlock_after_two_mins";
inline const std::string fail_integration_install = "fail_integration_install";
inline const std::string final_cut_pro_predefined_application_enabled = "final_cut_pro_predefined_application_enabled";
inline const std::string flow_enabled = "flow_enabled";
inline const std::string flow_sentry_verbose = "flow_sentry_verbose";
inline const std::string flyout_enabled = "flyout_enabled";
inline const std::string force_entities_update = "force_entities_update";
inline const std::string high_cpu_monitor_enabled = "high_cpu_monitor_enabled";
inline const std::string high_cpu_sentry_as_fatal = "high_cpu_sentry_as_fatal";
inline const std::string high_cpu_simulation_enabled = "high_cpu_simulation_enabled";
inline const std::string illustrator_predefined_application_enabled = "illustrator_predefined_application_enabled";
inline const std::string indesign_predefined_application_enabled = "indesign_predefined_application_enabled";
// Asked with default true: in-memory ring buffer (option bit 0x40).
inline const std::string inmemory_logs_enabled = "inmemory_logs_enabled";
inline const std::string light_support_enabled = "light_support_enabled";
inline const std::string lightroom_classic_predefined_application_enabled = "lightroom_classic_predefined_application_enabled";
inline const std::string llc_check = "llc_check";
inline const std::string log_debug_route_enabled = "log_debug_route_enabled";
// Asked with default false: logging on (logging option bit 1).
inline const std::string logging_enabled = "logging_enabled";
// Asked with default true: console output (option bit 4).
inline const std::string logging_to_console_enabled = "logging_to_console_enabled";
// Asked with default false: rotating log files (option bit 2).
inline const std::string logging_to_file_enabled = "logging_to_file_enabled";
inline const std::string macros_execution_when_logged_out_enabled = "macros_execution_when_logged_out_enabled";
inline const std::string macros_predefined_suggestion_for_devices_enabled = "macros_predefined_suggestion_for_devices_enabled";
inline const std::string memory_usage_collection = "memory_usage_collection";
inline const std::string ms_teams_predefined_application_enabled = "ms_teams_predefined_application_enabled";
inline const std::string norv_plugin_service_enabled = "norv_plugin_service_enabled";
inline const std::string offer_redemption_service_enabled = "offer_redemption_service_enabled";
inline const std::string offer_redemption_skip_device_model_check = "offer_redemption_skip_device_model_check";
inline const std::string offer_redemption_test_data_enabled = "offer_redemption_test_data_enabled";
inline const std::string photoshop_predefined_application_enabled = "photoshop_predefined_application_enabled";
// Asked with default false: copied into the pipeline configuration.
inline const std::string pipelinejson_accessgroups_enabled = "pipelinejson_accessgroups_enabled";
// Asked with default false: region "CN" when true, "US" when false.
inline const std::string pipl_cn_enabled = "pipl_cn_enabled";
inline const std::string power_point_predefined_application_enabled = "power_point_predefined_application_enabled";
inline const std::string premiere_pro_predefined_application_enabled = "premiere_pro_predefined_application_enabled";
inline const std::string presentation_timers_enabled = "presentation_timers_enabled";
inline const std::string presenter_support_enabled = "presenter_support_enabled";
inline const std::string radial_menu_analog_element_enabled = "radial_menu_analog_element_enabled";
inline const std::string radial_menu_enabled = "radial_menu_enabled";
inline const std::string rap_v2_enabled = "rap_v2_enabled";
inline const std::string release_notes_web = "release_notes_web";
// Asked with default false: log files stay after archiving (option bit 0x20).
inline const std::string remain_log_files_enabled = "remain_log_files_enabled";
inline const std::string remember_account_enabled = "remember_account_enabled";
// Asked with default false: filter out "BROADCAST /input_tracker/events" records.
inline const std::string remove_input_tracker_logging_filter = "remove_input_tracker_logging_filter";
inline const std::string requests_journaling_enabled = "requests_journaling_enabled";
// Asked with default true: the installer may run a depot's launchables.
inline const std::string rs_install_enabled = "rs_install_enabled";
inline const std::string rs_sharedsettings_enabled = "rs_sharedsettings_enabled";
inline const std::string safari_predefined_application_enabled = "safari_predefined_application_enabled";
inline const std::string secure_input_notification_enabled = "secure_input_notification_enabled";
inline const std::string sentry_device_info_enabled = "sentry_device_info_enabled";
// Asked with default false: crash-report events are dropped when true.
inline const std::string sentry_disabled = "sentry_disabled";
inline const std::string set_feature_flag_enabled = "set_feature_flag_enabled";
inline const std::string settings_migration_enabled = "settings_migration_enabled";
inline const std::string show_all_applications = "show_all_applications";
inline const std::string simulate_startup_deadlock_agent_enabled = "simulate_startup_deadlock_agent_enabled";
inline const std::string simulate_startup_deadlock_app_broker_enabled = "simulate_startup_deadlock_app_broker_enabled";
inline const std::string simulate_startup_deadlock_updater_enabled = "simulate_startup_deadlock_updater_enabled";
inline const std::string stage_account_config_enabled = "stage_account_config_enabled";
inline const std::string star_rating_enabled = "star_rating_enabled";
inline const std::string tencent_meeting_predefined_application_enabled = "tencent_meeting_predefined_application_enabled";
inline const std::string test_device_state = "test_device_state";
inline const std::string test_device_watchdog = "test_device_watchdog";
inline const std::string test_gestures_provider_enabled = "test_gestures_provider_enabled";
inline const std::string unified_profiles_enabled = "unified_profiles_enabled";
inline const std::string unified_profiles_migration_cleanup_enabled = "unified_profiles_migration_cleanup_enabled";
inline const std::string unified_profiles_migration_enabled = "unified_profiles_migration_enabled";
// Asked with default false: copied into the pipeline configuration.
inline const std::string update_interval_from_config_file_enabled = "update_interval_from_config_file_enabled";
// Asked with default false: data folder in the source tree.
inline const std::string use_configs_from_source_enabled = "use_configs_from_source_enabled";
inline const std::string use_installer_pipeline_enabled = "use_installer_pipeline_enabled";
inline const std::string uvc_devices_enabled = "uvc_devices_enabled";
inline const std::string uxp_plugin_integration_enabled = "uxp_plugin_integration_enabled";
inline const std::string velan_sso_enabled = "velan_sso_enabled";
inline const std::string voov_meeting_predefined_application_enabled = "voov_meeting_predefined_application_enabled";
inline const std::string webcam_audio_support_enabled = "webcam_audio_support_enabled";
inline const std::string websocket_debug_enabled = "websocket_debug_enabled";
inline const std::string windows_haptics_integration_enabled = "windows_haptics_integration_enabled";
inline const std::string word_predefined_application_enabled = "word_predefined_application_enabled";
// Asked with default false: copied into the pipeline configuration.
inline const std::string xdelta_enabled = "xdelta_enabled";
inline const std::string zero_mainapp_version = "zero_mainapp_version";
inline const std::string zoom_predefined_application_enabled = "zoom_predefined_application_enabled";

// Defined beside the loaders; nothing asks it.
inline const std::string purple_screen = "purple_screen";

}  // namespace norv::util::feature_flags::keys
