// "/updates/device_ownership": reads and sets, per device model, whether the product owns the
// device, over the process-wide device ownership store. The store logs a failed write itself.

#include "installer/device_ownership.h"
#include "norv/common_protocol/message.pb.h"
#include "norv/protocol/devices.pb.h"
#include "updates/updates_endpoint.h"

namespace norv::updates {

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
    store.set_device_owner(requested.model_id(), requested.velan_owned());
    if (!store.write_to_disk()) return r->complete_with_error(Result::FAULTED, "Failed to write device ownership");
    return r->complete();
  }
  return r->complete_with_error(Result::INVALID_ARG, "Invalid verb");
}

}  // namespace norv::updates
