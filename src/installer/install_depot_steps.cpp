// installer::_install_depot: the steps of one depot install, in their fixed order. Each step's
// work lives in its own file; this one only orders them and says where the record is saved.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "installer/detection_tags.h"
#include "installer/install_entry_review.h"
#include "installer/install_tag_map.h"
#include "installer/installer.h"
#include "installer/launch_selection.h"
#include "logging/log.h"
#include "pipeline/impl/pipeline.h"

namespace norv::installer {
namespace {

// The product's own depot, whose install also writes the app permissions and device ownership.
constexpr const char* kMainProductDepot = "norvcorvidaplus";

}  // namespace

bool installer::_install_depot(const norv::protocol::updates::Depot& depot,
                               const norv::protocol::installer::Installer& section, install_context& context,
                               tag_map custom_tags, std::vector<std::string> file_groups,
                               std::int32_t launch_kind, bool automatic, bool skip_launchables,
                               deferred_launch_list deferred_launches) {
  NORV_LOG_INFO("Installing depot: %s\n", depot.name().c_str());
  install_tags tags = build_install_tag_map(custom_tags);
  resolve_detection_tags(section, tags);
  const install_request request{file_groups, launch_kind, automatic, skip_launchables,
                                /*defers_installer_commands=*/deferred_launches != nullptr};
  // An entry refused for a caller's text, or a file entry whose install folder another account
  // can change, refuses the whole install before anything changes.
  if (auto refused = first_refused_entry(depot, section, tags, request)) {
    context.refusal = std::move(*refused);
    return false;
  }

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

  // The steps judge a caller's text again as they use it (caller_paths.h): an entry they refuse
  // is left out and fails the install.
  const bool uninstall_commands_added = _add_uninstall_commands(depot, section, tags);
  _install_regional_files(depot, section);
  const file_installation_result files = _install_depot_files(depot, section, tags, file_groups);
  // A refusal from here on takes back the files and folders this install made; install_depot puts
  // the record back as it was.
  const auto refuse = [&](std::string why) {
    files.made.take_back();
    context.launchables.clear();
    context.refusal = std::move(why);
    return false;
  };
  // Launchables are neither run nor deferred for an integration installed without a plug-in
  // folder.
  const bool without_plugin_path = is_integration_install_without_plugin_path(files.groups_seen, tags.map);
  // The files are in place now, as they will stay: what uses them is judged again before a
  // library is registered or a service or launchable starts.
  install_request as_installed = request;
  as_installed.skip_launchables = skip_launchables || without_plugin_path;
  if (auto refused = first_refused_entry_as_installed(depot, section, tags, as_installed))
    return refuse(std::move(*refused));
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
  const bool services_installed = _install_services(section, tags);
  _save_installation();

  if (depot.name() == kMainProductDepot) {
    _write_app_permissions();
    _write_device_ownership();
  }

  // Services start first (system ones, then the console user's), then the programs; the deferred
  // ones go to the context, which install_depot runs after its save.
  bool launched_safely = true;
  if (!skip_launchables && !without_plugin_path) {
    std::vector<launchable> now;
    std::vector<launchable> deferred;
    for (const auto& entry : section.launchables()) (entry.deferred() ? deferred : now).push_back(entry);
    const auto services_first = [](std::vector<launchable>& list) {
      _bring_to_front(
          list, [](const launchable& entry) { return !entry.service().empty() && entry.as_console_user(); });
      _bring_to_front(
          list, [](const launchable& entry) { return !entry.service().empty() && !entry.as_console_user(); });
    };
    services_first(now);
    if (!deferred.empty()) {
      services_first(deferred);
      context.depot = depot;
      context.launchables = std::move(deferred);
      context.tags = tags;
    }
    const std::size_t queued = deferred_launches ? deferred_launches->size() : 0;
    launched_safely = _run_depot_launchables(now, depot, tags, launch_kind, automatic, deferred_launches);
    // The Windows Installer commands this install queued do not run for a refused one.
    if (!launched_safely && deferred_launches)
      deferred_launches->erase(deferred_launches->begin() + static_cast<std::ptrdiff_t>(queued),
                               deferred_launches->end());
  }
  if (!uninstall_commands_added || files.destination_refused || !services_installed || !launched_safely) {
    // Something changed since the review after the files; its step logged the entry and why.
    auto why = first_refused_entry_as_installed(depot, section, tags, as_installed);
    return refuse(why ? std::move(*why) : "an entry was refused as its step reached it (the log says why)");
  }
  return !without_plugin_path;
}

}  // namespace norv::installer
