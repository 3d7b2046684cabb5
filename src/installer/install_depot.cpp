// installer::install_depot: one depot install under the installer's lock, between a load and a
// save of the installation record, with every std::exception turned into a logged false. An
// install that refused an entry leaves the record, in memory and on disk, as it was before.

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "installer/installer.h"
#include "installer/launch_selection.h"
#include "logging/log.h"
#include "platform/paths/paths.h"

namespace norv::installer {

bool installer::install_depot(const norv::protocol::updates::Depot& depot, tag_map custom_tags,
                              std::vector<std::string> file_groups, bool skip_launchables,
                              deferred_launch_list deferred_launches, std::string* refusal) {
  const norv::util::writer_lock_guard guard(lock_);
  // Set once the record is loaded, cleared once it is saved: what the steps add in between is not
  // in the file yet.
  bool unsaved_steps = false;
  try {
    _load_installation();
    unsaved_steps = true;
    const filesystem::path record_file(norv::paths::installation_json_path());
    const bool record_on_disk = filesystem::exists(record_file);
    norv::protocol::installer::Installation before = installation_.message();
    install_context context;
    const bool ok = _install_depot_from_manifest(
        depot, context, std::move(custom_tags), std::move(file_groups), kLaunchKindInstall,
        /*automatic=*/false, skip_launchables, std::move(deferred_launches));
    if (!context.refusal.empty()) {
      // A refused install records nothing; the steps before the refusal may have saved the record
      // already, so the file too goes back to what it was (or away again).
      unsaved_steps = false;
      if (refusal != nullptr) *refusal = std::move(context.refusal);
      installation_.assign(std::move(before));
      std::error_code error;
      if (record_on_disk)
        _save_installation();
      else if (!filesystem::remove(record_file, error) && error)
        NORV_LOG_ERROR("Failed to remove the installation record: %s\n", error.message().c_str());
      return false;
    }
    _save_installation();
    unsaved_steps = false;
    // The launchables the install step deferred run after the record is saved. Without a
    // deferred-launch list their Windows Installer commands run now and are waited for.
    if (!skip_launchables && !context.launchables.empty()) {
      NORV_LOG_INFO("install_depot:: Deferred launchables not empty.\n");
      if (!_run_depot_launchables(context.launchables, context.depot, context.tags, kLaunchKindInstall,
                                  /*automatic=*/false, nullptr))
        return false;
    }
    return ok;
  } catch (const std::exception& error) {
    // A step that throws half-way (a folder that cannot be made among the files) has already put
    // things on the machine: they are recorded first, so that an uninstall finds them. A record
    // that could not be loaded is never saved over the file.
    if (unsaved_steps) {
      try {
        _save_installation();
      } catch (const std::exception& save_error) {
        NORV_LOG_ERROR("Failed to save the installation record: %s\n", save_error.what());
      }
    }
    NORV_LOG_ERROR("Failed to install depot %s: %s\n", depot.name().c_str(), error.what());
    return false;
  }
}

}  // namespace norv::installer
