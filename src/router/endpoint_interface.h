#pragma once
// norv::router::endpoint_interface: the operations through which the router, the lifecycler and a
// parent endpoint reach an endpoint. endpoint_base gives every one a default.

#include <cstdint>
#include <memory>

#include "norv/common_protocol/message.pb.h"
#include "router/request.h"

namespace norv::router {

class endpoint_interface {
 public:
  virtual void register_routes() = 0;
  virtual void on_will_start() = 0;
  // Serves the life-cycle request "start:<name>"; complete it (now or later).
  virtual request::status on_start(const std::shared_ptr<request>& r) = 0;
  virtual void on_started() = 0;
  virtual bool on_heart_beat(std::uint32_t value) = 0;
  virtual void on_will_stop() = 0;
  // Serves the life-cycle request "stop:<name>".
  virtual request::status on_stop(const std::shared_ptr<request>& r) = 0;
  virtual void on_stopped() = 0;
  virtual void unregister_routes() = 0;
  virtual void notify_synchronous_event(const norv::protocol::Message& event) = 0;
  virtual ~endpoint_interface() = default;
  virtual void wait_until_idle() = 0;
};

}  // namespace norv::router
