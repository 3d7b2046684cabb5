// installer::_install_depot: the steps of one depot install, in their fixed order. Each step's
// work lives in its own file; this one only orders them and says where the record is saved.

#include <string>
#include <utility>

#include "installer/detection_tags.h"
#include "installer/install_tag_map.h"
#include "installer/installer.h"
#include "installer/launch_selection.h"
#include "logging/log.h"
#include "pipeline/impl/pipeline.h"

namespace norv::installer {

bool installer::_install_depot(const norv::protocol::updates::Depot& depot,
                               const norv::protocol::installer::Installer& section,
                               [[maybe_unused]] install_context& context, tag_map custom_tags,
                               std::vector<std::string> file_groups,
                               [[maybe_unused]] std::int32_t launch_kind, [[maybe_unused]] bool automatic,
                               [[maybe_unused]] bool skip_launchables,
                               [[maybe_unused]] deferred_launch_list deferred_launches) {
  NORV_LOG_INFO("Installing depot: %s\n", depot.name().c_str());
  // The current version, asked afresh where a step needs it.
  const auto current_version = [this] {
    return pipeline_ ? pipeline_->get_current_depository().version() : std::string();
  };

  if (section.has_product()) {
    NORV_LOG_INFO("Saving product information...\n");
    _save_uninstaller(section, current_version());
    *installation_.mutable_message().mutable_product() = section.product();
    _save_installation();
  }
  for (const auto& shortcut : section.shortcuts()) {
    NORV_LOG_INFO("Creating shortcuts...\n");
    _create_shortcuts(shortcut);
    *installation_.mutable_message().add_shortcuts() = shortcut;
    _save_installation();
  }
  _record_uninstaller(depot, section);

  tag_map tags = build_install_tag_map(custom_tags);
  resolve_detection_tags(section, tags);

  _add_uninstall_commands(depot, section, tags);
  _install_regional_files(depot, section);
  const file_installation_result files = _install_depot_files(depot, section, tags, file_groups);
  for (const auto& shared_support : files.shared_support_folders) {
    _set_excluded_devices_path(shared_support.excluded_devices_path, shared_support.destination);
    NORV_LOG_INFO("Set Excluded Devices Folder Path %s\n", shared_support.excluded_devices_path.c_str());
  }
  // Only what this install put in place (or found there) is registered, each library checked first.
  for (const std::string& library : files.library_targets) {
    if (!_run_regsrv(library, true)) NORV_LOG_ERROR("Failed to register library %s\n", library.c_str());
  }
  _set_version_registry(current_version());
  _record_driver_packages(depot, section);

  _record_process_controls(section);
  _save_installation();
  _install_services(section, tags);
  _save_installation();
  // Then: the main product's permissions and device ownership, and the launchables,
  // which are neither run nor deferred for an integration installed without a plug-in folder.

  return !is_integration_install_without_plugin_path(files.groups_seen, tags);
}

}  // namespace norv::installer
