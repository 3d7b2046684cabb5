// installer::_write_app_permissions: the main product's install copies the app permissions the
// host received into the app permissions store, writes its file and records it as the product's.

#include <optional>

#include "installer/app_permissions.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "platform/paths/paths.h"

namespace norv::installer {

void installer::_write_app_permissions() {
  auto& store = norv::app_permissions::get_app_permissions();
  if (options_.valid.value_or(false)) {
    NORV_LOG_INFO("Valid install options are received. Writing to app permissions file.\n");
    // The file's choices first: an option the host did not send keeps the stored answer, which
    // would otherwise be written back as granted. A file that is there but cannot be read is
    // left alone rather than replaced by the received values alone; a missing one is a first
    // install.
    if (!store.load_from_disk(false) && store.exists_on_disk()) {
      NORV_LOG_ERROR("Failed to read the app permissions file; it is left as it is.\n");
    } else {
      using store_type = norv::app_permissions::app_permissions_readwrite_interface;
      const auto copy = [&store](const std::optional<bool>& option, void (store_type::*setter)(bool)) {
        if (option) (store.*setter)(*option);
      };
      copy(options_.analytics, &store_type::set_analytics);
      copy(options_.flow, &store_type::set_flow);
      copy(options_.sso, &store_type::set_sso);
      copy(options_.update, &store_type::set_update);
      copy(options_.dfu, &store_type::set_dfu);
      copy(options_.backlight, &store_type::set_backlight);
      copy(options_.norvvoice, &store_type::set_norvvoice);
      copy(options_.quisterra, &store_type::set_quisterra);
      copy(options_.device_recommendation, &store_type::set_device_recommendation);
      copy(options_.pellomar, &store_type::set_pellomar);
      copy(options_.trisella, &store_type::set_trisella);
      if (store.write_to_disk())
        NORV_LOG_INFO("App permission written successfully to file.\n");
      else
        NORV_LOG_ERROR("Failed to write app permissions to file.\n");
    }
  } else {
    NORV_LOG_INFO(
        "Invalid Install options received of it is update flow. Hence not updating the app permission "
        "file.\n");
  }
  if (store.exists_on_disk()) installation_.record_file(norv::paths::app_permissions_path(), false);
}

}  // namespace norv::installer
