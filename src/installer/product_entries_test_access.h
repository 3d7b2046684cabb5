#pragma once
// Test access to the installer's steps for the product's entries in the system (library
// registration, product registry values, shortcuts, uninstall entry): forwarders to the private
// members of one real installer object. Tests only.

#include <string>

#include "installer/installer.h"

namespace norv::installer {

class product_entries_test_access {
 public:
  static bool run_regsrv(const installer& object, const std::string& library_path, bool register_library) {
    return object._run_regsrv(library_path, register_library);
  }
  static bool set_excluded_devices_path(const installer& object, const std::string& excluded_devices_path,
                                        const std::string& main_app_path) {
    return object._set_excluded_devices_path(excluded_devices_path, main_app_path);
  }
  static void set_version_registry(const installer& object, const std::string& version) {
    object._set_version_registry(version);
  }
  static bool create_shortcuts(const installer& object, const norv::protocol::installer::Shortcut& shortcut) {
    return object._create_shortcuts(shortcut);
  }
  static bool save_uninstaller(const installer& object, const norv::protocol::installer::Installer& section,
                               const std::string& version) {
    return object._save_uninstaller(section, version);
  }
};

}  // namespace norv::installer
