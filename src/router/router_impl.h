#pragma once
// norv::router::router_impl: the routing table, the payload map, the held-back list, the message
// queues and endpoints, the worker pool "router", the watchdog and the life cycle of the router
// (idle -> active -> down). The facade (router.h) owns it.
//
// Any thread may send, post, register or query. Each collection has its own lock: the routing
// table (with the payload map) a reader-writer lock, shared while routing and exclusive for
// changes; the held-back list a mutex under which the state is also changed, so a message is
// either held back before start-up drains the list or routed after it; the queue list and the
// endpoint list reader-writer locks. Routing never waits for the table's exclusive lock while it
// holds the shared one. perform_startup and perform_shutdown run on the owner's thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "foundation/concurrent/job_queue.h"
#include "norv/common_protocol/message.pb.h"
#include "router/future_result.h"
#include "router/request.h"
#include "router/router_watchdog.h"

namespace norv::router {

class endpoint_base;
class endpoint_context;
class future_result_impl;
class message_queue;
class message_queue_impl;
class request_impl;

class router_impl : public std::enable_shared_from_this<router_impl> {
 public:
  enum class life_state { idle, active, down };

  // How long start-up and shut-down wait for the endpoints.
  struct lifecycle_limits {
    std::chrono::milliseconds start{60000};
    std::chrono::milliseconds stop{5000};
  };

  explicit router_impl(std::string name);
  virtual ~router_impl();
  router_impl(const router_impl&) = delete;
  router_impl& operator=(const router_impl&) = delete;

  // Moves a router that was shut down back to "idle".
  virtual void reset();

  bool is_valid_message(const norv::protocol::Message& message) const;
  std::shared_ptr<future_result> post_message(norv::protocol::Message message);
  void send_message(norv::protocol::Message message, response_callback callback);
  // Routes a request made earlier (held back before start-up); no validation, no state check.
  void send_request(const std::shared_ptr<request_impl>& r);

  void register_endpoint(std::shared_ptr<endpoint_base> endpoint);
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  void remove_message_queue(const std::shared_ptr<message_queue>& queue);

  // Adds a routing entry; returns its token, 0 when nothing was added.
  std::uint32_t add_route(const std::shared_ptr<message_queue_impl>& queue, std::uint32_t verb,
                          const std::string& path, request_handler handler,
                          std::shared_ptr<google::protobuf::Message> prototype);
  void remove_route(std::uint32_t token);
  void schedule_queue(const std::shared_ptr<message_queue_impl>& queue);
  void get_routes(norv::protocol::Routes& routes);

  void watch_request(const std::shared_ptr<request>& r);
  void unwatch_request(const std::shared_ptr<request>& r);

  void perform_startup();
  void perform_shutdown();

  const std::string& name() const { return name_; }
  life_state current_state() const { return state_.load(); }
  router_watchdog& watchdog() { return watchdog_; }
  void set_lifecycle_limits(lifecycle_limits limits) { limits_ = limits; }
  bool is_tracking() const { return tracking_.load(); }
  std::size_t endpoint_count() const;
  std::size_t message_queue_count() const;

 private:
  using routing_table = std::multimap<std::string, std::shared_ptr<endpoint_context>>;
  using payload_key = std::pair<std::uint32_t, std::string>;

  // Who hears about the outcome of one message: a send's callback or a post's future.
  struct reply_to {
    response_callback callback;
    std::shared_ptr<future_result_impl> future;
  };

  using context_ptr = std::shared_ptr<endpoint_context>;

  // Why a message found no route: NO_SUCH_PATH or INVALID_ARG with its text; INVALID when it did.
  struct unroutable {
    std::int32_t code = 0;
    std::string what;
  };

  void dispatch(norv::protocol::Message message, reply_to sender);
  // Routes `message`; a GET or SET hands it on to its one request rather than copy it, so
  // `message` is spent once a route took it. The recipients of any other verb share one copy.
  void route(norv::protocol::Message& message, const reply_to& sender);
  // Visits, under the table's shared lock, the entries of `path` with `verb` in table order (only
  // the first for GET and SET). `path` is not read again once an entry has been visited.
  template <typename Visit>
  unroutable for_each_route(int verb, const std::string& path, Visit&& visit);
  std::shared_ptr<request_impl> make_sender_request(const std::shared_ptr<endpoint_context>& context,
                                                    norv::protocol::Message message, const reply_to& sender);
  // The same for a message that several recipients share.
  std::shared_ptr<request_impl> make_sender_request(const std::shared_ptr<endpoint_context>& context,
                                                    std::shared_ptr<const norv::protocol::Message> message,
                                                    const reply_to& sender);
  void push_through(const std::shared_ptr<endpoint_context>& context, const std::shared_ptr<request>& r);
  void replay_held_back();
  void cancel_held_back();
  std::list<std::shared_ptr<endpoint_base>> endpoints_snapshot() const;

  std::atomic<life_state> state_{life_state::idle};
  std::mutex held_back_lock_;
  std::list<std::shared_ptr<request_impl>> held_back_;

  mutable std::shared_mutex routing_lock_;
  routing_table routing_table_;
  std::map<payload_key, std::shared_ptr<google::protobuf::Message>> payloads_;

  const std::string name_;
  norv::concurrent::JobQueue job_queue_;

  mutable std::shared_mutex queues_lock_;
  std::list<std::shared_ptr<message_queue>> message_queues_;

  mutable std::shared_mutex endpoints_lock_;
  std::list<std::shared_ptr<endpoint_base>> endpoints_;

  router_watchdog watchdog_;
  std::atomic<bool> tracking_{false};
  lifecycle_limits limits_;
};

}  // namespace norv::router
