/*
 * Fixed texts shared by the program as inline constants, so that source files including this
 * header use one object for each text instead of a copy per file. They are std::string and
 * std::map objects, not compile-time constants: a global whose initialiser reads one has to be
 * defined below the include of this header. The two widget maps copy strings declared above them,
 * so those strings must stay above the maps.
 */
#pragma once
// Constants of the application layer: brand, crash-report projects, application-settings keys
// and the feedback widgets. Immutable; any thread may read them.
//
// The crash-report addresses are defaults of settings (service_settings.h): code that sends
// reports asks the settings, never these texts directly.

#include <map>
#include <string>

namespace norv::configuration::application {

// Application-settings keys, in their declaration order; each equals its own text.
inline const std::string autostart = "autostart";
inline const std::string language = "language";
inline const std::string theme = "theme";
// The settings key, not a brand text; the fallback brand itself is default_brand.
inline const std::string brand = "brand";
inline const std::string seen_coach_marks = "seen_coach_marks";
inline const std::string onboarding_shown = "onboarding_shown";
inline const std::string macros_onboarding_shown = "macros_onboarding_shown";
inline const std::string system_notification_click_view = "system_notification_click_view";
inline const std::string macros_template_tab_banner_shown = "macros_template_tab_banner_shown";
inline const std::string macros_manage_tab_banner_shown = "macros_manage_tab_banner_shown";
inline const std::string macros_feature_enabled = "macros_feature_enabled";
inline const std::string macros_restore_backup_shown = "macros_restore_backup_shown";
inline const std::string macros_execution_stop_hint_shown = "macros_execution_stop_hint_shown";
inline const std::string macros_cards_context_menu_shown = "macros_cards_context_menu_shown";
inline const std::string macros_add_triggers_allowed = "macros_add_triggers_allowed";
inline const std::string migration_shown = "migration_shown";
inline const std::string notifications_enabled = "notifications_enabled";
inline const std::string low_battery_notifications_enabled = "low_battery_notifications_enabled";
inline const std::string lock_notifications_enabled = "lock_notifications_enabled";
inline const std::string show_mode_notifications_enabled = "show_mode_notifications_enabled";
inline const std::string copied_settings_device_unit_ids = "copied_settings_device_unit_ids";

// Brand.
inline const std::string default_brand = "Norrvale";
inline const std::string empty_brand = "";
// current_brand() takes its address from settings::brand_service_url(), not from this constant,
// and accepts only an https address there.
inline const std::string brand_service_url = "https://brand.norrvale.example/brand";

// Crash-report projects: "https://<public key>@<host>/<project number>".
inline const std::string default_crash_report_dsn_1 =
    "https://5e0d4c3b2a19f8e7d6c5b4a392817f6e@crash.norrvale.example/1781314";
inline const std::string default_crash_report_dsn_2 =
    "https://9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d@crash.norrvale.example/2269986";
// Differs from the two above in its host, and its project number exceeds 32 bits (4504638449254400
// against a limit of 4294967295), so code that parses it needs a 64-bit integer or must keep it as
// text.
inline const std::string default_crash_report_dsn_3 =
    "https://4c1d5e2f6a3b7c0d8e9f1a2b3c4d5e6f@ingest.crash.norrvale.example/4504638449254400";

inline const std::string use_system_language = "use_system_language";
inline const std::string use_system_theme = "use_system_theme";
inline const std::string mic_mute_overlay = "mic_mute_overlay";
inline const std::string mute_init_by_user = "mute_init_by_user";
inline const std::string star_rating_notification = "star_rating_notification";
// Unlike its neighbours, this text is not the constant's own name, and it is in capitals: a plain
// string comparison with "system" fails.
inline const std::string system_setting = "SYSTEM";
inline const std::string automatic_backup_enabled = "automatic_backup_enabled";
inline const std::string app_permissions_previous = "app_permissions_previous";
inline const std::string disable_backlight_on_load_settings = "disable_backlight_on_load_settings";

// The name under which the pipeline's canary machine identifier is kept in secure storage.
inline const std::string canary_machine_identifier_key = "canary_machine_identifier_cv";

// Feedback widgets of the outside feedback service.
inline const std::string widget_id_field = "id";
// These three field names are the keys of both widget maps, so a reader can handle either map with
// the same lookups.
inline const std::string widget_url_field = "url";
inline const std::string widget_api_key_field = "api_key";
inline const std::string general_widget_name = "norrvale_uservoice";
inline const std::string general_widget_url = "https://feedback.norrvale.example/widget_environment/";
inline const std::string general_widget_script = "Hb5nVq9XtL2mCw7RzJ4kFp.js";
inline const std::string macros_widget_name = "norrvale_macros_uservoice";
inline const std::string macros_widget_url = "https://feedback-macros.norrvale.example/widget_environment/";
inline const std::string macros_widget_script = "Qm7TxR2vNp8WzK4bYd3.js";
// The script's file name is what stands under "api_key". The map is const, so read it with at() or
// find(); operator[] does not compile on it. The values are copies made when the map is built.
inline const std::map<std::string, std::string> general_widget = {
    {widget_id_field, general_widget_name},
    {widget_url_field, general_widget_url},
    {widget_api_key_field, general_widget_script}};
inline const std::map<std::string, std::string> macros_widget = {
    {widget_id_field, macros_widget_name},
    {widget_url_field, macros_widget_url},
    {widget_api_key_field, macros_widget_script}};

}  // namespace norv::configuration::application

namespace norv::configuration::constants {

// The three schemes are bare names without "://", while poster_prefix includes it; a test for
// "file" at the start of a text would also match "filename".
inline const std::string pipeline_scheme = "pipeline";
inline const std::string plugin_scheme = "plugin";
inline const std::string file_scheme = "file";
inline const std::string poster_prefix = "poster://";
// Both suffixes carry their own dot and go after the whole name: "a.json" becomes "a.json.temp".
inline const std::string temporary_suffix = ".temp";
inline const std::string backup_suffix = ".backup";
// The same path as personalize_key with the hive's name in front. Registry calls that take the
// hive as a separate handle need the short form; the two must be changed together.
inline const std::string personalize_key_full =
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// A DWORD value under the key above; Windows keeps 0 there for dark applications and 1 for light
// ones.
inline const std::string apps_use_light_theme_value = "AppsUseLightTheme";
inline const std::string personalize_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// Windows separates the entries of a proxy list with it, as in "http=a:80;https=b:80".
inline const std::string proxy_list_separator = ";";

}  // namespace norv::configuration::constants
