// The handlers that end an update cycle: SET "/updates/install" hands the downloaded update to the
// product's own installer, SET "/updates/restart_now" restarts the product's processes after new
// feature keys arrived, and GET "/updates/reboot_needed" tells whether a package waits for a
// machine reboot.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <google/protobuf/wrappers.pb.h>

#include "foundation/concurrent/background_queue.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "installer/updater_launch.h"
#include "logging/log.h"
#include "norv/common_protocol/message.pb.h"
#include "platform/registry/registry.h"
#include "router/router.h"
#include "updates/installer_instance.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_paths.h"
#include "win/timing.h"

namespace norv::updates {
namespace {

using norv::protocol::Result;
namespace msg = norv::protocol::updates;

// Time the product's processes get, after "/updates/restart_incoming", to put their work aside
// before the installer that replaces them starts.
constexpr std::uint32_t kRestartIncomingGraceMs = 500;
// How long stopped processes get to end before they are killed.
constexpr std::int64_t kRestartStopTimeoutMs = 15000;
// The launch kind of launchables run for a restart.
constexpr std::int32_t kRestartLaunchKind = 2;

}  // namespace

updates_endpoint_impl::status updates_endpoint_impl::on_install(request_ptr r) {
  if (!pipeline_->is_update_enabled())
    return r->complete_with_error(Result::UNAUTHORIZED, "Update is disabled!");
  if (_is_firmware_update_in_progress())
    return r->complete_with_error(Result::NOT_READY, "FIRMWARE_UPDATE_IN_PROGRESS");
  if (!pipeline_->try_set_status(msg::Status::UPDATE_READY, msg::Status::UPDATE_INSTALLING))
    return r->complete_with_error(Result::FAULTED, "Unable to validate the current state!");

  NORV_LOG_DEBUG("Queueing up installation of update...\n");
  norv::router::send_broadcast(paths::restart_incoming, nullptr, nullptr);
  win::Sleep(kRestartIncomingGraceMs);

  bool is_automatic = false;
  msg::InstallUpdate payload;
  if (r->unpack_payload(payload)) {
    NORV_LOG_DEBUG("Install update request includes a payload\n");
    is_automatic = payload.is_automatic();
  }

  // A launch that never happened (refused job, torn-down queue, failed start) puts the state
  // back, so that the update can be installed again instead of staying "installing" for ever.
  const std::weak_ptr<updates_endpoint_impl> weak =
      std::static_pointer_cast<updates_endpoint_impl>(weak_from_this().lock());
  const bool queued = norv::concurrent::dpAsync([weak, is_automatic](bool cancelled) {
    bool launched = false;
    if (cancelled) {
      NORV_LOG_INFO("status updates_endpoint_impl::on_install : Update installation was cancelled.");
    } else {
      launched = _install_updates(is_automatic);
    }
    if (launched) return;
    if (const auto endpoint = weak.lock()) endpoint->restore_update_ready();
  });
  if (!queued) restore_update_ready();
  return r->complete();
}

bool updates_endpoint_impl::_install_updates(bool is_automatic) {
  bool launched = false;
  try {
    launched = norv::installer::launch_updater_install(is_automatic);
    if (launched) {
      if (const auto listener = launch_listener_instance()) {
        listener->on_updater_launched();
        return true;
      }
    }
    NORV_LOG_ERROR("Cannot find updater/installer in downloaded packages\n");
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("Unknown error while installing the update: %s'\n", error.what());
  }
  return launched;
}

void updates_endpoint_impl::restore_update_ready() {
  if (pipeline_->try_set_status(msg::Status::UPDATE_INSTALLING, msg::Status::UPDATE_READY))
    NORV_LOG_WARN("The update installer did not start; the update is ready to be installed again\n");
}

updates_endpoint_impl::status updates_endpoint_impl::on_restart_now(request_ptr r) {
  if (!pipeline_->try_set_status(msg::Status::FEATURE_KEYS_AVAILABLE, msg::Status::NO_UPDATES))
    return r->complete_with_error(Result::NOT_READY, "Can only restart when we have new feature keys");

  NORV_LOG_INFO("Received a request to restart the application. Stopping agent, ui, appbroker...\n");
  const auto installer = installer_instance();
  if (!installer) {
    NORV_LOG_ERROR("No installer is available: the processes are neither stopped nor relaunched\n");
    return r->complete();
  }
  const msg::Depository current = pipeline_->get_current_depository();
  installer->stop_processes(kRestartStopTimeoutMs);
  NORV_LOG_INFO(
      "Processes should be considered as stopped. Starting the processes from depot launchables...\n");
  for (const auto& depot : current.depots()) {
    if (depot.state() == msg::Depot::PRESENT) installer->run_depot_launchables(depot, kRestartLaunchKind);
  }
  NORV_LOG_INFO("Processes launch has been triggered\n");
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_reboot_needed(request_ptr r) {
  msg::PackageNameList asked;
  r->unpack_payload_or_throw(asked);

  // The pending-reboot list as its writer left it; an unreadable or malformed value is an empty
  // list (an empty text is not parsed, so that a machine without the value logs nothing).
  msg::PackageNameList waiting;
  const std::string text =
      norv::util::registry::get_registry_string(paths::reboot_key, paths::reboot_value, 0);
  if (!text.empty() && !norv::util::protobuf::proto_from_json_string(text, waiting, false, false))
    waiting.Clear();

  google::protobuf::BoolValue answer;
  for (const auto& name : asked.names()) {
    for (const auto& pending : waiting.names()) {
      if (name == pending) answer.set_value(true);
    }
    if (answer.value()) break;
  }
  return r->complete_with_payload(answer);
}

}  // namespace norv::updates
