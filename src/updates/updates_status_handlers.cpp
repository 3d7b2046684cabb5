// The updates endpoint's links to the rest of the product: the plug-in installer's status reports,
// passed on unchanged as an event; the backend's start, which resets the key status; whether an
// automatic update is due; and whether the firmware-update tool runs.

#include <google/protobuf/wrappers.pb.h>

#include "logging/log.h"
#include "norv/common_protocol/message.pb.h"
#include "norv/protocol/integrations.pb.h"
#include "platform/process_termination.h"
#include "router/router.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_paths.h"

namespace norv::updates {

updates_endpoint_impl::status updates_endpoint_impl::on_plugin_installer_status(request_ptr r) {
  norv::protocol::integrations::PluginInstallerStatus report;
  if (!r->unpack_payload(report)) return r->complete_with_error(norv::protocol::Result::INVALID_ARG, "Invalid payload");
  norv::router::send_broadcast(paths::plugin_installer_status_changed, &report, nullptr);
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_agent_started(request_ptr r) {
  NORV_LOG_INFO("Received notification that agent is started!\n");
  pipeline_->notify_protection_keys_used();
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_auto_update_needed(request_ptr r) {
  google::protobuf::BoolValue answer;
  answer.set_value(pipeline_->is_auto_update_needed());
  return r->complete_with_payload(answer);
}

bool updates_endpoint_impl::_is_firmware_update_in_progress() {
  if (!norv::util::platform::find_processes_by_name("Dornavel.exe").empty()) return true;
  return !norv::util::platform::find_processes_by_name("Dornavel34.exe").empty();
}

}  // namespace norv::updates
