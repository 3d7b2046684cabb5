/*
 * Fills the router's table with the endpoint's paths, giving each registration its verbs, a
 * handler where requests or events come in, and a prototype message where a payload type is
 * declared. The handlers come from make_handler over one weak pointer, so a stored table entry
 * does not own the endpoint. The order of the calls is the order of the table, which the table
 * test compares entry by entry.
 */
#include <memory>

#include "norv/common_protocol/updates.pb.h"
#include "norv/protocol/devices.pb.h"
#include "norv/protocol/integrations.pb.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_paths.h"

namespace norv::updates {

void updates_endpoint_impl::register_routes() {
  namespace msg = norv::protocol::updates;
  using norv::protocol::integrations::PluginInstallerStatus;
  // Throws std::bad_weak_ptr before anything is registered when no shared pointer owns the endpoint.
  const std::shared_ptr<updates_endpoint_impl> self =
      std::static_pointer_cast<updates_endpoint_impl>(shared_from_this());
  const std::weak_ptr<updates_endpoint_impl> weak = self;
  // The lambda borrows the local weak pointer and is used only inside this function. make_handler
  // takes its own copy, so a stored handler does not refer back to this stack frame.
  const auto handler = [&weak](member_handler member) { return make_handler(weak, member); };

  register_get(paths::info, handler(&updates_endpoint_impl::on_info));
  register_get(paths::next_info, handler(&updates_endpoint_impl::on_next_info));
  register_get(paths::status, handler(&updates_endpoint_impl::on_status));
  register_set(paths::reset, handler(&updates_endpoint_impl::on_reset));
  register_set(paths::restart_now, handler(&updates_endpoint_impl::on_restart_now));
  register_set(paths::purge, handler(&updates_endpoint_impl::on_purge));
  // One call makes three table entries, GET, SET and REMOVE, which share the handler and the
  // prototype.
  register_get_set_remove(paths::channel, handler(&updates_endpoint_impl::on_channel),
                          std::make_shared<msg::Channel>());
  register_get_set_remove(paths::periodic_check, handler(&updates_endpoint_impl::on_periodic_check),
                          std::make_shared<msg::PeriodicCheck>());
  register_set(paths::enable, handler(&updates_endpoint_impl::on_enable), std::make_shared<msg::EnableUpdate>());
  register_set(paths::check_now, handler(&updates_endpoint_impl::on_check_now));
  register_set(paths::download, handler(&updates_endpoint_impl::on_download));
  register_get(paths::depots, handler(&updates_endpoint_impl::on_depots));
  register_get(paths::next_depots, handler(&updates_endpoint_impl::on_next_depots));
  register_get_set_remove(paths::depot_info, handler(&updates_endpoint_impl::on_depot_info),
                          std::make_shared<msg::Depot_Info>());
  register_set(paths::install, handler(&updates_endpoint_impl::on_install),
               std::make_shared<msg::InstallUpdate>());
  // The two subscriptions listen on the same paths that on_pipeline_depot_changed broadcasts on.
  // They pass no prototype; the payload type of these paths is given by their broadcast
  // registrations.
  register_subscription(paths::next_depot_info, handler(&updates_endpoint_impl::on_next_depot_info_changed));
  register_subscription(paths::depot_info, handler(&updates_endpoint_impl::on_depot_info_changed));
  register_get(paths::depot_content, handler(&updates_endpoint_impl::on_depot_content),
               std::make_shared<msg::ContentRequest>());
  register_get(paths::pipeline, handler(&updates_endpoint_impl::on_pipeline_to_local),
               std::make_shared<msg::ContentRequest>());
  register_get(paths::reboot_needed, handler(&updates_endpoint_impl::on_reboot_needed),
               std::make_shared<msg::PackageNameList>());
  register_get(paths::auto_update_needed, handler(&updates_endpoint_impl::on_auto_update_needed));
  // Broadcast entries carry no handler. Each gets a prototype of its own, even where the same path
  // and type were registered above for requests, since the table test lets only the verbs of one
  // request registration share one.
  register_broadcast(paths::status, std::make_shared<msg::Status>());
  register_broadcast(paths::depot_info, std::make_shared<msg::Depot_Info>());
  register_broadcast(paths::next_depot_info, std::make_shared<msg::Depot_Info>());
  register_broadcast(paths::periodic_check, std::make_shared<msg::PeriodicCheck>());
  register_broadcast(paths::channel, std::make_shared<msg::Channel>());
  register_broadcast(paths::restart_incoming);
  register_broadcast(paths::restart_now);
  register_broadcast(paths::reboot);
  // This path lies outside "/updates/": it is the "/lifecycle/backend_started" event.
  register_subscription(paths::backend_started, handler(&updates_endpoint_impl::on_agent_started));
  register_set(paths::depot_reinstall, handler(&updates_endpoint_impl::on_depot_reinstall),
               std::make_shared<msg::Depot_Reinstall>());
  register_set(paths::plugin_installer_status, handler(&updates_endpoint_impl::on_plugin_installer_status),
               std::make_shared<PluginInstallerStatus>());
  register_broadcast(paths::plugin_installer_status_changed, std::make_shared<PluginInstallerStatus>());

  // The flag is read once, here, so changing it later neither adds nor removes the route in a
  // table already built. When it is off the path is not registered at all, and the table has 39
  // entries instead of 42.
  if (device_ownership_served()) {
    register_get_set_remove(paths::device_ownership, handler(&updates_endpoint_impl::on_device_ownership),
                            std::make_shared<norv::protocol::devices::DeviceOwnership>());
  }
}

}  // namespace norv::updates
