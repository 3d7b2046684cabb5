#pragma once
// norv::router::updater_harvesting_queue: the message queue the updater proxy lends to a local
// endpoint while it copies that endpoint's routes.
//
// The endpoint registers its routes as usual; every registration lands here and is written into
// the proxy's route table, handler or none, and answered with the token 1 so that the endpoint's
// own bookkeeping runs as it does on a router's queue. The handlers are dropped: the proxy serves
// the routes by forwarding, never by calling them. Nothing is ever pushed on this queue.
//
// Threads: whatever thread runs the endpoint's register_routes (the program's main thread).

#include <memory>

#include "router/message_queue_impl.h"
#include "router/updater_route_table.h"

namespace norv::router {

class updater_harvesting_queue : public message_queue_impl {
 public:
  explicit updater_harvesting_queue(std::shared_ptr<updater_route_table> routes);

  std::uint32_t register_handler(std::uint32_t verb, const std::string& path, request_handler handler,
                                 std::shared_ptr<google::protobuf::Message> prototype) override;

 private:
  const std::shared_ptr<updater_route_table> _routes;
};

}  // namespace norv::router
