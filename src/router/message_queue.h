#pragma once
// norv::router::message_queue: an endpoint's door to the router. The endpoint registers its route
// handlers through it, and every request routed to those handlers is pushed onto it and handed to
// its handler one at a time, in push order, on the router's worker pool.
//
// Owned by shared pointers (the endpoint and the router's queue list). Any thread may call.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "norv/common_protocol/message.pb.h"
#include "router/request.h"

namespace norv::router {

class message_queue : public std::enable_shared_from_this<message_queue> {
 public:
  message_queue() = default;
  message_queue(const message_queue&) = delete;
  message_queue& operator=(const message_queue&) = delete;
  virtual ~message_queue() = default;

  // Registers a route with the router; returns its token, 0 when nothing was registered.
  virtual std::uint32_t register_handler(std::uint32_t verb, const std::string& path, request_handler handler,
                                         std::shared_ptr<google::protobuf::Message> prototype) = 0;
  virtual void unregister_endpoint(std::uint32_t token) = 0;
  virtual norv::protocol::RegistrationTokens tokens() const = 0;
  virtual void unregister_all() = 0;
  virtual std::string name() const = 0;
  // Blocks until the queue is idle or 120 seconds have passed.
  virtual void wait_until_idle() = 0;
  virtual std::list<std::shared_ptr<request>> queued_snapshot() const = 0;
  virtual std::list<std::shared_ptr<request>> pending_snapshot() const = 0;
  // Lets processing jobs run again and schedules one.
  virtual void start() = 0;
  // Stops scheduling processing jobs; returns whether the queue was started.
  virtual bool reset_started() = 0;
  virtual bool is_started() const = 0;
};

}  // namespace norv::router
