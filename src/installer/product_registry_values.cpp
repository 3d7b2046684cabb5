// The product's values in the machine-wide registry, under the product's key and the device
// manager's ("KZDevMgr"), both below HKEY_LOCAL_MACHINE\SOFTWARE\Norrvale: where the product is
// installed and where its excluded-devices data lies, and the installed version. The device
// manager learns of new paths through its global event, which the installer only opens and sets:
// a device manager that is not running has created none, and nothing waits for its reaction.

#include <string>

#include "installer/installer.h"
#include "logging/log.h"
#include "platform/registry/registry.h"
#include "win/handles.h"
#include "win/synch.h"

namespace norv::installer {
namespace {

constexpr const char* kProductValuesRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norrvale";
constexpr const char* kProductValuesApp = "NorvCorvidaPlus";
constexpr const char* kDeviceManagerValuesApp = "KZDevMgr";
constexpr const char* kDeviceManagerEventName =
    "Global\\NDeviceManagerGlobal-{78DE2BD8-7691-4074-978A-C8833A1E668C}";

std::string product_values_key(const char* application) {
  return std::string(kProductValuesRoot).append("\\").append(application);
}

void signal_device_manager() {
  const win::HANDLE event = win::OpenEventA(win::EVENT_MODIFY_STATE, win::FALSE, kDeviceManagerEventName);
  if (event == nullptr) return;  // the device manager is not running
  win::SetEvent(event);
  win::CloseHandle(event);
}

}  // namespace

bool installer::_set_excluded_devices_path(const std::string& excluded_devices_path,
                                           const std::string& main_app_path) const {
  namespace registry = norv::util::registry;
  for (const char* application : {kProductValuesApp, kDeviceManagerValuesApp}) {
    registry::create_registry_key(kProductValuesRoot, application);
    const std::string key = product_values_key(application);
    registry::set_registry_string(key, "CorvidaExcludedDevicesPath", excluded_devices_path, false);
    registry::set_registry_string(key, "MainAppPath", main_app_path, false);
    registry::set_registry_string(key, "AppName", "NorvCorvidaPlus.exe", false);
  }
  signal_device_manager();
  return true;
}

void installer::_set_version_registry(const std::string& version) const {
  // The product key's install path decides for both keys: the device manager's own copy is not
  // read.
  const bool paths_written =
      !norv::util::registry::get_registry_string(product_values_key(kProductValuesApp), "MainAppPath", 0)
           .empty();
  for (const char* application : {kProductValuesApp, kDeviceManagerValuesApp}) {
    if (!paths_written) {
      NORV_LOG_ERROR("Registry entry not created for %s\n", application);
      continue;
    }
    norv::util::registry::set_registry_string(product_values_key(application), "Version", version, true);
    NORV_LOG_INFO("Set App Version for %s: %s\n", application, version.c_str());
  }
}

}  // namespace norv::installer
