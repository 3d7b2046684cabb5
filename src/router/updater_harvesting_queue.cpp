/*
 * Turns each route registration into an entry of a shared route table instead of a callable
 * handler.
 */
#include "router/updater_harvesting_queue.h"

namespace norv::router {

// The empty weak pointer ties this queue to no router.
updater_harvesting_queue::updater_harvesting_queue(std::shared_ptr<updater_route_table> routes)
    : message_queue_impl(std::weak_ptr<router_impl>(), "harvesting_queue"), _routes(std::move(routes)) {}

std::uint32_t updater_harvesting_queue::register_handler(std::uint32_t verb, const std::string& path,
                                                         request_handler /*handler*/,
                                                         std::shared_ptr<google::protobuf::Message> prototype) {
  _routes->add(static_cast<std::int32_t>(verb), path, std::move(prototype));
  // Every registration gets the same token, so a token cannot tell two routes apart.
  return 1;
}

}  // namespace norv::router
