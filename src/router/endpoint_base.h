#pragma once
// norv::router::endpoint_base: the base class of every router endpoint. An endpoint owns a name, a
// serial message queue through which the router delivers its requests, a life cycle
// (init -> starting -> started -> stopping -> stopped, and again from stopped), the table of the
// routes it serves with the handlers behind each, and a list of child endpoints to which every
// hook, heart beat and route registration fans out.
//
// A subclass declares its routes in register_routes with the register_* operations and reacts to
// the life cycle through the hooks. Handlers run on the router's worker threads, one request at a
// time per endpoint; the handlers of a SUBSCRIBE route run concurrently as tasks while the
// worker thread waits for all of them.
//
// Owned by shared pointers. Any thread may call; one recursive mutex (the endpoint lock) guards
// the members and is held while the life-cycle entry actions and hooks run, but never while a
// route handler runs or while the queue drains.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "foundation_logged/state_machine/state.h"
#include "router/diagnostic/heart_beat_source.h"
#include "router/endpoint_interface.h"
#include "router/message_queue.h"

namespace norv::router {

class router_impl;

// The handlers behind one (verb, path) of an endpoint and the route's registration token.
struct handlers_token_pair {
  struct entry {
    request_handler handler;
    std::string id;  // 32 lower-case hexadecimal digits
  };
  std::list<entry> handlers;
  std::uint32_t token = 0;
};

class endpoint_base : public endpoint_interface,
                      public std::enable_shared_from_this<endpoint_base>,
                      public norv::diagnostic::heart_beat_source {
 public:
  using prototype_ptr = std::shared_ptr<google::protobuf::Message>;
  using synchronous_subscriber = std::function<void(const norv::protocol::Message&)>;

  // Without a queue the router facade makes one named after the endpoint (the facade must exist).
  explicit endpoint_base(std::string name, std::shared_ptr<message_queue> queue = nullptr);
  ~endpoint_base() override;

  std::string name() const { return name_; }
  std::shared_ptr<message_queue> get_message_queue() const;
  // Replaces the queue pointer; the previous queue is only released.
  void set_message_queue(std::shared_ptr<message_queue> queue);
  // Appends a request directly to the endpoint's queue (life-cycle requests).
  void push_request(const std::shared_ptr<request>& r);

  // Life-cycle events; true when the current state accepted the event.
  bool signal_start();
  bool signal_started();
  bool signal_stop();
  bool signal_stopped();
  // "init", "starting", "started", "stopping" or "stopped".
  std::string state_name() const;

  void register_all_routes();
  void unregister_all_routes();

  void register_route(norv::protocol::Message::Verb verb, const std::string& path, request_handler handler,
                      prototype_ptr prototype, std::string* handler_id = nullptr);
  void register_get(const std::string& path, request_handler handler, prototype_ptr prototype = nullptr);
  void register_set(const std::string& path, request_handler handler, prototype_ptr prototype = nullptr);
  void register_broadcast(const std::string& path, prototype_ptr prototype = nullptr);
  void register_remove(const std::string& path, request_handler handler, prototype_ptr prototype = nullptr);
  void register_subscription(const std::string& path, request_handler handler);
  void register_get_set_remove(const std::string& path, const request_handler& handler,
                               prototype_ptr prototype = nullptr);

  // Publishes the announcement of a new route (BROADCAST "/subscribe/event").
  void notify(norv::protocol::Message::Verb verb, const std::string& path);
  void notify_synchronous_event(const norv::protocol::Message& event) override;
  void add_synchronous_subscriber(const std::string& event_path, synchronous_subscriber subscriber);
  void add_child(std::shared_ptr<endpoint_interface> child);

  bool heart_beat(std::uint32_t value) override;

  void register_routes() override {}
  void on_will_start() override {}
  request::status on_start(const std::shared_ptr<request>& r) override;
  void on_started() override {}
  bool on_heart_beat(std::uint32_t value) override;
  void on_will_stop() override {}
  request::status on_stop(const std::shared_ptr<request>& r) override;
  void on_stopped() override {}
  void unregister_routes() override {}
  // Waits until the queue is idle, without holding the endpoint lock.
  void wait_until_idle() override;

 private:
  void build_life_cycle();
  bool signal(const char* event);
  request::status dispatch_route(norv::protocol::Message::Verb verb, const std::string& path,
                                 const std::shared_ptr<request>& r);

  const std::string name_;
  const bool queue_supplied_;
  std::shared_ptr<message_queue> queue_;
  std::weak_ptr<router_impl> queue_maker_;  // the router that made queue_ (none when supplied)
  mutable norv::util::state machine_;
  std::vector<std::shared_ptr<norv::util::state>> states_;
  std::vector<std::shared_ptr<endpoint_interface>> children_;
  std::map<std::int32_t, std::map<std::string, std::shared_ptr<handlers_token_pair>>> routes_;
  std::map<std::string, std::vector<synchronous_subscriber>> synchronous_subscribers_;
  mutable std::recursive_mutex lock_;
};

}  // namespace norv::router
