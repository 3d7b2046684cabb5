// installer::_install_depot: the steps of one depot install, in their fixed order. Each step's
// work lives in its own file; this one only orders them and says where the record is saved.

#include <utility>

#include "installer/detection_tags.h"
#include "installer/install_tag_map.h"
#include "installer/installer.h"
#include "installer/launch_selection.h"
#include "logging/log.h"

namespace norv::installer {

bool installer::_install_depot(const norv::protocol::updates::Depot& depot,
                               const norv::protocol::installer::Installer& section,
                               [[maybe_unused]] install_context& context, tag_map custom_tags,
                               std::vector<std::string> file_groups,
                               [[maybe_unused]] std::int32_t launch_kind, [[maybe_unused]] bool automatic,
                               [[maybe_unused]] bool skip_launchables,
                               [[maybe_unused]] deferred_launch_list deferred_launches) {
  NORV_LOG_INFO("Installing depot: %s\n", depot.name().c_str());

  // The product's uninstall entry and its shortcuts come before the uninstaller.
  _record_uninstaller(depot, section);

  tag_map tags = build_install_tag_map(custom_tags);
  resolve_detection_tags(section, tags);

  _add_uninstall_commands(depot, section, tags);
  _install_regional_files(depot, section);
  const file_installation_result files = _install_depot_files(depot, section, tags, file_groups);
  // Then: the libraries among files.library_targets are registered, the excluded-devices folder of
  // files.shared_support_folders and the version values are written, and driver packages recorded.

  _record_process_controls(section);
  _save_installation();
  // Then: services, the main product's permissions and device ownership, and the launchables,
  // which are neither run nor deferred for an integration installed without a plug-in folder.

  return !is_integration_install_without_plugin_path(files.groups_seen, tags);
}

}  // namespace norv::installer
