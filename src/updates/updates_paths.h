#pragma once
// The router paths of the updates endpoint, and the feature flag that decides whether the device
// ownership route exists. The route table (updates_endpoint_routes.cpp) is the contract the
// updater proxy copies, so these texts never change.

namespace norv::updates::paths {

inline constexpr const char* info = "/updates/info";
inline constexpr const char* next_info = "/updates/next/info";
inline constexpr const char* status = "/updates/status";
inline constexpr const char* reset = "/updates/reset";
inline constexpr const char* restart_now = "/updates/restart_now";
inline constexpr const char* purge = "/updates/purge";
inline constexpr const char* channel = "/updates/channel";
inline constexpr const char* periodic_check = "/updates/periodic_check";
inline constexpr const char* enable = "/updates/enable";
inline constexpr const char* check_now = "/updates/check_now";
inline constexpr const char* download = "/updates/download";
inline constexpr const char* depots = "/updates/depots";
inline constexpr const char* next_depots = "/updates/next/depots";
inline constexpr const char* depot_info = "/updates/depot/info";
inline constexpr const char* install = "/updates/install";
inline constexpr const char* next_depot_info = "/updates/next/depot/info";
inline constexpr const char* depot_content = "/updates/depot/content";
inline constexpr const char* pipeline = "/updates/pipeline";
inline constexpr const char* reboot_needed = "/updates/reboot_needed";
inline constexpr const char* auto_update_needed = "/updates/auto_update_needed";
inline constexpr const char* restart_incoming = "/updates/restart_incoming";
inline constexpr const char* reboot = "/updates/reboot";
inline constexpr const char* backend_started = "/lifecycle/backend_started";
inline constexpr const char* depot_reinstall = "/updates/depot/reinstall";
inline constexpr const char* plugin_installer_status = "/updates/plugin_installer_status";
inline constexpr const char* plugin_installer_status_changed = "/updates/plugin_installer_status_changed";
inline constexpr const char* device_ownership = "/updates/device_ownership";

// Whether "/updates/device_ownership" is served and the ownership store is loaded at start.
inline constexpr const char* device_cross_support_flag = "device_cross_support_enabled";

// The pending-reboot mark: the key and its two values.
inline constexpr const char* reboot_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norrvale\\TAVRICK";
inline constexpr const char* reboot_value = "Reboot";
inline constexpr const char* last_reboot_time_value = "last_reboot_time";

}  // namespace norv::updates::paths
