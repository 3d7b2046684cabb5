// "/updates/device_ownership": reads and sets, per device model, whether the product owns the
// device, over the process-wide device ownership store. The store logs a failed write itself; a
// SET over a file that is there but cannot be read writes nothing and answers FAULTED.

#include <exception>

#include <nlohmann/json.hpp>

#include "installer/device_ownership.h"
#include "logging/log.h"
#include "norv/common_protocol/message.pb.h"
#include "norv/protocol/devices.pb.h"
#include "updates/updates_endpoint.h"

namespace norv::updates {
namespace {

// Whether the store holds the file's answers, or there is no file yet (a first write). Loads the
// file when the store has not (a failed load at start-up is tried again).
bool loaded_or_missing(norv::installer::device_ownership_interface& store) {
  try {
    return store.load_from_disk(false) || !store.exists_on_disk();
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("Failed to look for the device ownership file: %s\n", error.what());
    return false;
  }
}

}  // namespace

updates_endpoint_impl::status updates_endpoint_impl::on_device_ownership(request_ptr r) {
  using norv::protocol::Result;
  norv::protocol::devices::DeviceOwnership requested;
  if (!r->unpack_payload(requested)) return r->complete_with_error(Result::INVALID_ARG, "Invalid Payload");

  auto& store = norv::installer::get_device_ownership();
  if (r->is_get()) {
    norv::protocol::devices::DeviceOwnership answer = requested;
    answer.set_velan_owned(store.get_device_owner(requested.model_id()));
    return r->complete_with_payload(answer);
  }
  if (r->is_set()) {
    // The file is written whole after the change: one that is there but could not be read (or
    // holds no object) is left as it is, or the answers stored in it would be lost.
    if (!loaded_or_missing(store)) {
      NORV_LOG_ERROR("Failed to read the device ownership file; it is left as it is.\n");
      return r->complete_with_error(Result::FAULTED, "Failed to read device ownership");
    }
    try {
      store.set_device_owner(requested.model_id(), requested.velan_owned());
    } catch (const nlohmann::json::exception& error) {
      NORV_LOG_ERROR("The device ownership file holds no object; it is left as it is: %s\n", error.what());
      return r->complete_with_error(Result::FAULTED, "Failed to read device ownership");
    }
    if (!store.write_to_disk()) return r->complete_with_error(Result::FAULTED, "Failed to write device ownership");
    return r->complete();
  }
  return r->complete_with_error(Result::INVALID_ARG, "Invalid verb");
}

}  // namespace norv::updates
