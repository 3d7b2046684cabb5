// installer::_write_device_ownership: the main product's install writes the device ownership
// store's file and records it as the product's.

#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "installer/device_ownership.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "platform/paths/paths.h"

namespace norv::installer {

void installer::_write_device_ownership() {
  const auto* flags = norv::util::feature_flags::features::instance();
  if (flags != nullptr &&
      !flags->is_enabled(norv::util::feature_flags::keys::device_cross_support_enabled, true))
    return;
  auto& store = get_device_ownership();
  // A store never loaded would replace the answers on disk with nothing; a file that is there but
  // cannot be read is left alone. A missing file is a first install.
  if (!store.load_from_disk(false) && store.exists_on_disk()) {
    NORV_LOG_ERROR("Failed to read the Device ownership file; it is left as it is.\n");
  } else if (store.write_to_disk()) {
    NORV_LOG_INFO("Device ownership written successfully to file.\n");
  } else {
    NORV_LOG_ERROR("Failed to write Device ownership to file.\n");
  }
  if (store.exists_on_disk()) installation_.record_file(norv::paths::cross_supported_devices_path(), false);
}

}  // namespace norv::installer
