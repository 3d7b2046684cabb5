// The handlers that install depots on the machine: the endpoint's own subscription to
// "/updates/depot/info" installs each CURRENT depot that became PRESENT, SET
// "/updates/depot/reinstall" installs a PRESENT depot again with the caller's tags and file
// groups, and the subscription to "/updates/next/depot/info" lets the pipeline finish an update.
// Launches that an install puts off run one after another on the queue
// "updater-sync-launchables" (deferred_launches_job.h), and the request is answered after them.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/concurrent/background_queue.h"
#include "installer/install_context.h"
#include "installer/path_expansion.h"
#include "logging/log.h"
#include "norv/common_protocol/message.pb.h"
#include "router/router.h"
#include "updates/deferred_launches_job.h"
#include "updates/installer_instance.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_paths.h"

namespace norv::updates {
namespace {

using norv::protocol::Result;
namespace msg = norv::protocol::updates;

norv::installer::deferred_launch_list empty_launch_list() {
  return std::make_shared<std::vector<std::function<void(bool)>>>();
}

void broadcast_reboot_if_needed(norv::installer::installer& installer) {
  if (installer.is_reboot_needed()) norv::router::send_broadcast(paths::reboot, nullptr, nullptr);
}

}  // namespace

updates_endpoint_impl::status updates_endpoint_impl::on_depot_info_changed(request_ptr r) {
  msg::Depot_Info info;
  r->unpack_payload_or_throw(info);
  const auto installer = installer_instance();
  if (!installer || info.state() != msg::Depot::PRESENT) return r->complete();

  NORV_LOG_INFO("Depot (%s) is now present...Installing it...\n", info.name().c_str());
  const msg::Depot depot = pipeline_->get_depot(info.build_id(), info.name());
  auto launches = empty_launch_list();
  // A failed install is the installer's to log; the event itself was handled.
  installer->install_depot(depot, {}, {}, false, launches);
  if (launches->empty()) return r->complete();

  NORV_LOG_INFO("Depot (%s) has launchables to run sequentially and are queued...\n", depot.name().c_str());
  return queue_deferred_launches(
      std::move(r), std::move(launches), "on_depot_info_changed",
      "status updates_endpoint_impl::on_depot_info_changed : depot install cancelled.", nullptr);
}

updates_endpoint_impl::status updates_endpoint_impl::on_next_depot_info_changed(request_ptr r) {
  pipeline_->finish_update_if_complete();
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_depot_reinstall(request_ptr r) {
  msg::Depot_Reinstall asked;
  r->unpack_payload_or_throw(asked);
  // An unknown build or depot escapes as the storage's error (FAULTED), unlike a known depot
  // that is not present.
  const msg::Depot depot = pipeline_->get_depot(asked.build_id(), asked.name());
  if (depot.state() != msg::Depot::PRESENT)
    return r->complete_with_error(Result::NOT_READY, "Depot not installed");

  // Every caller's tag goes to the installer, which keeps only those that add a whole placeholder
  // with a clean text and logs the others (install_tag_map.h).
  norv::installer::tag_map tags;
  for (const auto& [key, value] : asked.custom_tags()) tags[key] = value;
  std::vector<std::string> groups(asked.file_groups().begin(), asked.file_groups().end());

  NORV_LOG_INFO("Depot (%s) is now present...Installing it...\n", asked.name().c_str());
  auto launches = empty_launch_list();
  const auto installer = installer_instance();
  std::string refusal;
  if (!installer || !installer->install_depot(depot, std::move(tags), std::move(groups),
                                              asked.skip_launchables(), launches, &refusal)) {
    // Launches a failed install queued all the same are given back, not left pending.
    for (const auto& launch : *launches) launch(/*cancelled=*/true);
    // An install refused for a caller's tag says which entry and why.
    return r->complete_with_error(Result::INVALID_ARG, refusal.empty()
                                                           ? std::string("Could not resolve tags")
                                                           : "Could not resolve tags: " + refusal);
  }

  if (launches->empty()) {
    broadcast_reboot_if_needed(*installer);
    return r->complete();
  }
  NORV_LOG_INFO("Depot (%s) has launchables to run sequentially and are queued...\n", asked.name().c_str());
  return queue_deferred_launches(std::move(r), std::move(launches), "on_depot_reinstall",
                                 "status updates_endpoint_impl::on_depot_reinstall : reinstall cancelled.",
                                 [installer] { broadcast_reboot_if_needed(*installer); });
}

updates_endpoint_impl::status updates_endpoint_impl::queue_deferred_launches(
    request_ptr r, norv::installer::deferred_launch_list launches, const char* handler,
    const char* cancelled_line, std::function<void()> after_launches) {
  deferred_launches_job job(pending_work_.acquire(), std::move(launches), handler, cancelled_line,
                            std::move(after_launches), [r] { r->complete(); });
  // A queue that refuses the job (full, or torn down) must not leave the request unanswered: the
  // job then runs here as cancelled, which answers it and lets each launch give back its work.
  if (!norv::concurrent::dpAsync(launchables_queue_, job)) job(true);
  // A job that already answered leaves the request completed; deferring it then changes nothing.
  return r->defer();
}

}  // namespace norv::updates
