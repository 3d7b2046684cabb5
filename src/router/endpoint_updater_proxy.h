#pragma once
// norv::router::endpoint_updater_proxy: the router endpoint that stands for the product's updater
// service, a separate process behind the named pipe "norrvale_velan_updater".
//
// `attach` copies the routes of a local endpoint that declares the service's routes; once the
// router starts the proxy, every copied GET, SET, REMOVE and SUBSCRIBE route forwards what the
// router hands it over the pipe, each request under a fresh decimal message id, and the reply
// with that id completes it. Copied BROADCAST routes are declared to the router and subscribed at
// the service; the service's broadcasts on those paths are handed to the local router, marked so
// that the proxy never sends them back.
//
// Until the service announces that it is ready (OPTIONS "/" with its origin) requests wait in the
// proxy; a request that waits, or waits for its reply, longer than the deadline (60 s) completes
// with UNREACHABLE. After every close, and after a failed connect attempt, the proxy connects
// again after the reconnect delay (500 ms); a close completes the requests that were waiting for
// their replies with UNREACHABLE. The service is checked before it is trusted: its socket folder
// belongs to root or to this user and no one else may write it, the serving process runs as root
// or as this user, and, while the flag "llc_check" is on (the default) and the machine has a
// trust store, its executable is signed by "Norrvale Inc".
//
// Owned by a shared pointer (router::make_endpoint_updater_proxy). Threads: the constructor,
// `attach` and the destructor on the program's thread; the life-cycle hooks and the forwarding
// handler on router threads; the pipe events on the local client's I/O thread; expiries on the
// proxy's timer thread; reconnects and timer restarts on the background queue (dpStartup), which
// must exist for the proxy to reconnect and to expire requests.
//
// Locks: `_state_mutex` guards the connection state, the request book and the timer, and is
// never held while the client node starts or stops; `_connection_mutex` serializes starting and
// stopping the node. The two are never held together. A timer is destroyed only outside
// `_state_mutex` and never on its own thread, so a firing timer cannot wait for a thread that
// waits for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threading/reference_counter.h"
#include "foundation/timer/timer.h"
#include "ipc/ipc/client_node.h"
#include "ipc/ipc/lambda_observer.h"
#include "ipc/ipc/message.h"
#include "ipc/ipc/message_parser.h"
#include "ipc/local_connection/client_options.h"
#include "router/endpoint_proxy.h"
#include "router/updater_request_book.h"
#include "router/updater_route_table.h"

namespace norv::router {

struct updater_proxy_options {
  // How long a request may wait to be forwarded, and a forwarded one for its reply.
  std::chrono::milliseconds deadline{60000};
  // The pause between a close (or a failed connect attempt) and the next attempt.
  std::chrono::milliseconds reconnect_delay{500};
  // The largest frame the proxy reads or writes.
  std::uint32_t max_frame_size = norv::ipc::kMaxMessageSize;
};

class endpoint_updater_proxy : public endpoint_proxy, private norv::ipc::ObserverWrapper {
  // Feeds pipe events to a proxy without a pipe (the fuzz target of the data handler).
  friend class updater_proxy_test_access;

 public:
  using options = updater_proxy_options;

  explicit endpoint_updater_proxy(std::string remote_name, options settings = {});
  ~endpoint_updater_proxy() override;

  // Copies the routes that `local_endpoint` registers; the endpoint is released afterwards.
  void attach(std::shared_ptr<endpoint_base> local_endpoint) override;

  void register_routes() override;
  request::status on_start(const std::shared_ptr<request>& r) override;
  request::status on_stop(const std::shared_ptr<request>& r) override;

  // Forwards `r` to the service, or queues it until the service is ready; a broadcast that came
  // from the service is completed here instead.
  request::status proxying_handler(const std::shared_ptr<request>& r);

 private:
  using clock = std::chrono::steady_clock;
  using timer_ptr = std::unique_ptr<utils::timer::SingleShotTimer>;

  // Pipe events of the client node.
  void OnOpen(std::string_view id) override;
  void OnData(std::string_view id, const std::vector<std::uint8_t>& bytes) override;
  void OnSent(std::string_view id) override;
  void OnClose(std::string_view id) override;
  void OnLog(std::string_view id, norv::local_connection::Log::Level level, const std::string& text) override;

  void HandleResponse(const norv::ipc::Message& received);
  // The ready message; the caller holds `_state_mutex`. Returns a timer to destroy after unlocking.
  timer_ptr _handle_ready(const norv::protocol::Message& ready);
  // A reply; the caller holds `_state_mutex`.
  void _handle_reply(const norv::protocol::Message& reply);
  void _inject_broadcast(const norv::protocol::Message& broadcast);

  // True when the request was sent and is now pending; the caller holds `_state_mutex`.
  bool _send_request_to_remote(const std::shared_ptr<request>& r);
  // The caller holds `_state_mutex`.
  void _queue_unsent_request(const std::shared_ptr<request>& r);
  // Arms a timer for the book's earliest deadline when none is armed; returns the spent timer it
  // replaced, which the caller destroys after unlocking. The caller holds `_state_mutex`.
  timer_ptr _arm_timer_if_idle();
  void on_alarm();

  norv::local_connection::ClientOptions _client_options() const;
  // Starts the client node unless the pipe's folder is open to other users; the caller holds
  // `_connection_mutex`. False when the node was not started (the caller schedules a retry).
  bool _start_node();
  void _schedule_reconnect();
  // Drops the current connection from a background thread (the node cannot be stopped from its
  // own callbacks); the close that follows schedules the reconnect.
  void _schedule_disconnect();

  const options _options;
  norv::util::reference_counter _references;
  const std::shared_ptr<updater_route_table> _routes = std::make_shared<updater_route_table>();
  std::shared_ptr<norv::ipc::ClientNode> _client_node;
  norv::ipc::MessageParser _parser;
  const std::string _remote_name;
  // Put in the msg_id of the broadcasts the proxy hands to the router, so that it never sends
  // one back to the service, whatever origin the service gave it.
  const std::string _broadcast_mark;
  std::string _remote_origin;
  std::string _connection_id;
  std::mutex _state_mutex;
  std::mutex _connection_mutex;
  std::atomic<bool> _clear_to_send{false};
  std::atomic<bool> _stopping{false};
  updater_request_book _book;
  timer_ptr _timer;
  bool _timer_armed = false;    // `_timer` will still fire
  bool _stream_broken = false;  // the peer broke the framing; the connection is being dropped
  // The proxy as its jobs and handlers hold it: weakly, so that none of them keeps it alive.
  // Set by `attach` and `register_routes`, before the node is started.
  std::weak_ptr<endpoint_updater_proxy> _weak_self;
};

}  // namespace norv::router
