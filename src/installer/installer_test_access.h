/*
 * Forwards calls from tests straight to the private members of an installer that the caller owns;
 * the class has static members alone and keeps no state. load_installation and save_installation
 * move the record between the file and memory, while record and mutable_record give access to the
 * copy in memory, so a test can prepare it, run one step and inspect the result. No forwarder here
 * takes the installer's lock itself, so calls on one object from several threads must be ordered
 * by the test.
 */
#pragma once
// Test support: reaches the private depot-installation steps and the state of one real installer
// object, so that tests drive each step over fixture depots. Tests only; the caller holds no lock
// unless the test itself takes lock() to stand for a running operation.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "installer/installer.h"

namespace norv::installer {

class installer_test_access {
 public:
  static void load_installation(installer& target) { target._load_installation(); }
  static void save_installation(installer& target) { target._save_installation(); }
  // Tags and file groups come by value and are moved on, so the test's own containers stay as they
  // were. The context goes by reference, so what the step puts there is open to the test.
  static bool install_depot_from_manifest(installer& target, const norv::protocol::updates::Depot& depot,
                                          install_context& context, tag_map custom_tags,
                                          std::vector<std::string> file_groups, bool skip_launchables) {
    return target._install_depot_from_manifest(depot, context, std::move(custom_tags), std::move(file_groups),
                                               0, false, skip_launchables, nullptr);
  }
  static void install_regional_files(installer& target, const norv::protocol::updates::Depot& depot,
                                     const norv::protocol::installer::Installer& section) {
    target._install_regional_files(depot, section);
  }
  static file_installation_result install_depot_files(installer& target,
                                                      const norv::protocol::updates::Depot& depot,
                                                      const norv::protocol::installer::Installer& section,
                                                      const install_tags& tags,
                                                      const std::vector<std::string>& file_groups) {
    return target._install_depot_files(depot, section, tags, file_groups);
  }
  static bool install_service(installer& target,
                              const norv::protocol::installer::Installer::Launchable& launchable,
                              const install_tags& tags) {
    return target._install_service(launchable, tags);
  }
  static void record_driver_packages(installer& target, const norv::protocol::updates::Depot& depot,
                                     const norv::protocol::installer::Installer& section) {
    target._record_driver_packages(depot, section);
  }
  static bool run_depot_launchables(installer& target, const std::vector<installer::launchable>& launchables,
                                    const norv::protocol::updates::Depot& depot, const install_tags& tags,
                                    std::int32_t launch_kind, bool automatic,
                                    const deferred_launch_list& deferred_launches) {
    return target._run_depot_launchables(launchables, depot, tags, launch_kind, automatic, deferred_launches);
  }
  // Needs no installer object, because the step is a static member. The vector is passed by
  // non-const reference, so the caller's own vector is put in the new order.
  static void bring_to_front(std::vector<installer::launchable>& launchables,
                             const std::function<bool(const installer::launchable&)>& front) {
    installer::_bring_to_front(launchables, front);
  }
  static void write_app_permissions(installer& target) { target._write_app_permissions(); }
  static void write_device_ownership(installer& target) { target._write_device_ownership(); }
  // The reference follows the live record: later steps change what it shows, and it ends with the
  // target. Copy the message to compare before and after.
  static const norv::protocol::installer::Installation& record(const installer& target) {
    return target.installation_.message();
  }
  // Changes made here reach the file only with a later save; a load from an existing file discards
  // them.
  static installation_record& mutable_record(installer& target) { return target.installation_; }
  // The object's lock, for a test that stands for an operation running on another thread.
  static norv::util::rw_lock& lock(installer& target) { return target.lock_; }
};

}  // namespace norv::installer
