/*
 * Relays router requests to a service behind a pipe and matches the replies to them. The route
 * table that `attach` fills feeds both `register_routes` and the subscriptions sent on each open,
 * so `attach` has to come first. A request enters at `proxying_handler` and is either sent or kept
 * in the request book; replies come back through `OnData` and `HandleResponse`, which look the
 * request up by its id. Closes, the timer and reconnect jobs cover the cases where no reply comes.
 * Calls from several threads meet at `_state_mutex`, while node starts and stops go through
 * `_connection_mutex`.
 */
#include "router/endpoint_updater_proxy.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "config/feature_flags/features.h"
#include "foundation/concurrent/background_queue.h"
#include "ipc/ipc/random_id.h"
#include "ipc/local_connection/peer_check.h"
#include "logging/log.h"
#include "router/redacted_json.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "router/updater_harvesting_queue.h"
#include "router/updater_message_id.h"
#include "router/verb_name.h"
#include "standins/system_root.h"

namespace norv::router {

using norv::protocol::Message;
using norv::protocol::Result;

namespace {

constexpr std::size_t kMaxJsonInLog = 10000;
constexpr std::size_t kMaxBodyBytesInLog = 256;

// The envelope as JSON for a log line, secrets redacted, cut to a bounded length.
std::string json_for_log(const Message& message) {
  std::string text = to_redacted_json(message);
  // The cut comes after redaction, so it cannot split a secret before it is recognised. A cut line
  // has 10000 characters plus the three dots.
  if (text.size() > kMaxJsonInLog) {
    text.resize(kMaxJsonInLog);
    text.append("...");
  }
  return text;
}

// An undecodable body for a log line: its length and its first bytes, every byte that is not
// plain printable ASCII written as \xNN, so the peer's bytes cannot forge log lines.
std::string body_for_log(const std::string& body) {
  std::string text = std::to_string(body.size());
  text.append(" bytes: ");
  const std::size_t shown = std::min(body.size(), kMaxBodyBytesInLog);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    // The backslash is escaped too, so an escape in the log always stands for one byte and never
    // for text the peer sent. A body of `A`, a newline and a backslash is logged as `3 bytes:
    // A\x0a\x5c`.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      // Room for the backslash, the `x`, two hex digits and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text.append(escaped);
    }
  }
  if (shown < body.size()) text.append("...");
  return text;
}

// Two layers: the serialized protobuf becomes the body of an IPC message, and that is serialized
// in turn. `HandleResponse` undoes the inner layer with `GetBody` and `ParseFromString`.
std::vector<std::uint8_t> encode_envelope(const Message& envelope) {
  return norv::ipc::Message(norv::ipc::kProtobufType, envelope.SerializeAsString()).Serialize();
}

// Whether the machine has a trust store that a signature could be checked against.
bool machine_has_trust_store() {
  std::error_code error;
  const auto folder = standins::root::system_folder() / "trust" / "root";
  // A missing folder or an empty one gives false. If the folder exists but cannot be listed,
  // `is_empty` reports false with an error, so the store counts as present and the stricter signer
  // check is chosen.
  return std::filesystem::is_directory(folder, error) && !std::filesystem::is_empty(folder, error);
}

// Takes out a request's holder before the strong reference it guards, so that when this job
// drops the last reference the proxy's destructor does not wait for the job's own holder.
template <typename Body>
norv::concurrent::JobFunction proxy_job(std::weak_ptr<endpoint_updater_proxy> weak,
                                        std::shared_ptr<norv::util::reference_holder> holder, Body body) {
  // The lambda is mutable because it moves the holder out of its own capture when it runs.
  return [weak = std::move(weak), holder = std::move(holder), body = std::move(body)](bool cancelled) mutable {
    // The lock fails once the proxy's last owner has let go; the body is then skipped, and
    // releasing the holder lets the destructor's wait go on.
    auto self = weak.lock();
    auto released = std::move(holder);
    if (self) body(*self, cancelled);
    released.reset();
  };
}

}  // namespace

endpoint_updater_proxy::endpoint_updater_proxy(std::string remote_name, options settings)
    : _options(settings),
      _client_node(norv::ipc::ClientNode::Create()),
      _parser(settings.max_frame_size),
      _remote_name(std::move(remote_name)),
      _broadcast_mark("updater-broadcast:" + norv::ipc::MakeRandomId()),
      _book(settings.deadline) {
  NORV_LOG_INFO("Creating endpoint updater proxy for %s\n", _remote_name.c_str());
  Subscribe(norv::ipc::MakeRandomId(), *_client_node);
}

// The order matters. `_stopping` is set first, so nothing arms a timer after the current one has
// been taken out. The timer is destroyed outside `_state_mutex` because a firing `on_alarm` needs
// that mutex to finish. The wait for the jobs' holders comes after the node is stopped, and the
// book is cleared last, when neither callbacks nor jobs can use it.
endpoint_updater_proxy::~endpoint_updater_proxy() {
  NORV_LOG_INFO("Destroying endpoint updater proxy for %s\n", _remote_name.c_str());
  _stopping.exchange(true);
  timer_ptr timer;
  {
    std::lock_guard lock(_state_mutex);
    timer = std::move(_timer);
    _timer_armed = false;
  }
  timer.reset();  // joins a firing on_alarm, which finds `_stopping` and re-arms nothing
  {
    std::lock_guard lock(_connection_mutex);
    _client_node->Stop();  // no node callback reaches the proxy after this
  }
  _references.wait_for_zero();
  std::lock_guard lock(_state_mutex);
  _book.clear();
}

void endpoint_updater_proxy::attach(std::shared_ptr<endpoint_base> local_endpoint) {
  if (!local_endpoint) return;
  _weak_self = std::static_pointer_cast<endpoint_updater_proxy>(shared_from_this());
  // With its queue replaced, the local endpoint's own `register_routes` writes into `_routes`
  // instead of declaring its routes to the router.
  local_endpoint->set_message_queue(std::make_shared<updater_harvesting_queue>(_routes));
  local_endpoint->register_routes();
}

// A route key is a verb and a path. The handler holds the proxy weakly, so a route left in the
// router does not keep it alive; a call after the proxy is gone throws.
void endpoint_updater_proxy::register_routes() {
  _weak_self = std::static_pointer_cast<endpoint_updater_proxy>(shared_from_this());
  std::weak_ptr<endpoint_updater_proxy> weak = _weak_self;
  const request_handler forward = [weak](const std::shared_ptr<request>& r) {
    const auto self = weak.lock();
    if (!self) throw std::runtime_error(std::string("Failed to get strong ptr to:  ") + typeid(endpoint_updater_proxy).name());
    return self->proxying_handler(r);
  };
  for (const auto& [key, prototype] : _routes->snapshot()) {
    const auto verb = static_cast<Message::Verb>(key.first);
    if (verb == Message::BROADCAST) {
      // Declared with an empty handler: a broadcast path has nothing to forward when the service
      // is the one that publishes on it.
      register_route(verb, key.second, request_handler(), prototype);
    } else {
      register_route(verb, key.second, forward, prototype);
    }
  }
}

norv::local_connection::ClientOptions endpoint_updater_proxy::_client_options() const {
  norv::local_connection::ClientOptions client;
  client.pipeName = _remote_name;
  client.pollingIntervalMs = 0;
  client.maxBufferSize = _options.max_frame_size;
  client.spareFlag = true;
  const auto* flags = norv::util::feature_flags::features::instance();
  // With no flags object the signer check counts as on.
  const bool check_signer = flags ? flags->is_enabled("llc_check", true) : true;
  // The peer's user is always checked; its signature when asked for and checkable here.
  client.serverVerification = check_signer && machine_has_trust_store()
                                  ? norv::local_connection::ServerVerification::Signer
                                  : norv::local_connection::ServerVerification::PeerUser;
  return client;
}

// The folder is checked before every start, reconnects included, so a change of its permissions is
// noticed at the next attempt. True means only that `Start` was called, not that the pipe is open.
bool endpoint_updater_proxy::_start_node() {
  if (!norv::local_connection::PipeFolderIsPrivate(_remote_name)) {
    NORV_LOG_ERROR("The folder of pipe %s may be written by other users; not connecting\n", _remote_name.c_str());
    return false;
  }
  _client_node->Start(_client_options());
  return true;
}

request::status endpoint_updater_proxy::on_start(const std::shared_ptr<request>& r) {
  bool started;
  {
    std::lock_guard lock(_connection_mutex);
    // Cleared before the node starts, since `OnOpen` gives up subscribing and `OnClose` skips the
    // reconnect while it is set.
    _stopping = false;
    started = _start_node();
  }
  // The start request completes either way; the router does not wait for the service to be
  // reachable.
  if (!started) _schedule_reconnect();
  return r->complete();
}

request::status endpoint_updater_proxy::on_stop(const std::shared_ptr<request>& r) {
  {
    std::lock_guard lock(_connection_mutex);
    // Set before `Stop`, so the close that follows schedules no reconnect. A reconnect job already
    // queued reads the flag under the same mutex, so it cannot start the node again after this.
    _stopping = true;
    _client_node->Stop();
  }
  return r->complete();
}

void endpoint_updater_proxy::OnOpen(std::string_view id) {
  {
    std::lock_guard lock(_state_mutex);
    _connection_id = std::string(id);
    // Half a frame left from an earlier connection must not be joined to the first bytes of this
    // one.
    _parser.Reset();
    _stream_broken = false;
  }
  for (const auto& [key, prototype] : _routes->snapshot()) {
    if (_stopping) {
      NORV_LOG_INFO("Received the stop request during external broadcasts subscription\n");
      return;
    }
    if (key.first != Message::BROADCAST) continue;
    // Subscriptions go out without waiting for the ready message. They carry no message id and are
    // not entered in the book, so they have no deadline.
    Message subscription;
    subscription.set_verb(Message::SUBSCRIBE);
    subscription.set_path(key.second);
    if (_client_node->Send(std::string(id), encode_envelope(subscription))) {
      NORV_LOG_INFO("Subscribed to broadcasts for %s\n", key.second.c_str());
    }
  }
}

// A chunk may hold part of a frame or several frames. Finished messages are collected under the
// lock and handled after it is released, because `HandleResponse` takes the same non-recursive
// mutex.
void endpoint_updater_proxy::OnData(std::string_view /*id*/, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::unique_ptr<norv::ipc::Message>> received;
  bool broken = false;
  {
    std::lock_guard lock(_state_mutex);
    if (_stream_broken) return;  // the connection is being dropped
    try {
      _parser.Feed(bytes);
    } catch (const norv::ipc::ProtocolError& e) {
      NORV_LOG_ERROR("IPC connection %s: %s\n", _connection_id.c_str(), e.what());
      // Sending stops at once and later chunks are ignored until the next open or close resets the
      // parser; after a framing error the start of the next frame is unknown.
      _clear_to_send = false;
      _stream_broken = broken = true;
    }
    while (auto message = _parser.TakeFront()) received.push_back(std::move(message));
  }
  for (const auto& message : received) HandleResponse(*message);
  if (broken) _schedule_disconnect();
}

// Nothing to do: a request becomes pending as soon as `Send` accepts it.
void endpoint_updater_proxy::OnSent(std::string_view /*id*/) {}

void endpoint_updater_proxy::OnClose(std::string_view /*id*/) {
  std::vector<std::shared_ptr<request>> unanswered;
  {
    std::lock_guard lock(_state_mutex);
    // Each connection has to announce itself as ready again before requests are sent on it.
    _clear_to_send = false;
    _connection_id.clear();
    _parser.Reset();
    _stream_broken = false;
    // Only forwarded requests are taken. Those not yet sent stay in the book for the next
    // connection or until their deadline.
    unanswered = _book.take_all_pending();
  }
  // A closed connection answers nothing that was forwarded on it.
  for (const auto& r : unanswered) {
    NORV_LOG_ERROR("UNREACHABLE: %s\n", r->describe().c_str());
    r->complete_with_error(Result::UNREACHABLE, "");
  }
  if (_stopping) return;
  _schedule_reconnect();
}

void endpoint_updater_proxy::_schedule_reconnect() {
  const auto queue = norv::concurrent::dpBackgroundQueue();
  if (!queue) return;
  queue->asyncAfter(_options.reconnect_delay.count(),
                    proxy_job(_weak_self, _references.acquire(), [](endpoint_updater_proxy& self, bool cancelled) {
                      if (cancelled) return;
                      bool started = true;
                      {
                        std::lock_guard lock(self._connection_mutex);
                        // Checked under the mutex that `on_stop` holds while it sets the flag;
                        // otherwise a stop could slip in between the check and the start.
                        if (self._stopping) return;
                        self._client_node->Stop();
                        started = self._start_node();
                      }
                      // Called after the mutex is released; a refused start is tried again after
                      // another full delay, until one succeeds or the proxy stops.
                      if (!started) self._schedule_reconnect();
                    }));
}

void endpoint_updater_proxy::_schedule_disconnect() {
  norv::concurrent::dpAsync(proxy_job(_weak_self, _references.acquire(), [](endpoint_updater_proxy& self, bool cancelled) {
    if (cancelled) return;
    std::lock_guard lock(self._connection_mutex);
    if (!self._stopping) self._client_node->Stop();  // its close schedules the reconnect
  }));
}

void endpoint_updater_proxy::OnLog(std::string_view id, norv::local_connection::Log::Level level,
                                   const std::string& text) {
  // A string view need not end in a null, which `%s` relies on.
  const std::string source(id);
  switch (level) {
    case norv::local_connection::Log::Level::Warning:
      NORV_LOG_WARN("IPC connection %s: %s\n", source.c_str(), text.c_str());
      break;
    case norv::local_connection::Log::Level::Error:
      NORV_LOG_ERROR("IPC connection %s: %s\n", source.c_str(), text.c_str());
      break;
    default:
      NORV_LOG_DEBUG("IPC connection %s: %s\n", source.c_str(), text.c_str());
      break;
  }
}

void endpoint_updater_proxy::HandleResponse(const norv::ipc::Message& received) {
  Message envelope;
  try {
    const std::string body = received.GetBody();
    if (body.empty()) {
      NORV_LOG_ERROR("The response is empty!\n");
      return;
    }
    if (!envelope.ParseFromString(body)) {
      NORV_LOG_ERROR("Failed to deserialize '%s'!\n", body_for_log(body).c_str());
      return;
    }
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("An exception has been occurred during response deserialization: %s\n", e.what());
    return;
  }
  NORV_LOG_INFO("proxy received %s %s\n", verb_name(envelope.verb()).c_str(), envelope.path().c_str());
  NORV_LOG_INFO("  Full Message: %s\n", json_for_log(envelope).c_str());

  if (envelope.verb() == Message::BROADCAST) {
    // Handled before `_state_mutex` is taken, since `proxying_handler` locks it if the router
    // passes the broadcast to it.
    _inject_broadcast(envelope);
    return;
  }
  // Declared outside the locked block so that the old timer is destroyed after unlocking; its
  // destructor waits for `on_alarm`, which may be waiting for the mutex.
  timer_ptr spent;
  {
    std::lock_guard lock(_state_mutex);
    if (envelope.verb() == Message::OPTIONS && envelope.path() == "/") {
      spent = _handle_ready(envelope);
    } else {
      _handle_reply(envelope);
    }
  }
}

void endpoint_updater_proxy::_inject_broadcast(const Message& broadcast) {
  // Only the paths the proxy subscribed to: the service may not publish on any local path.
  if (!_routes->contains(Message::BROADCAST, broadcast.path())) {
    NORV_LOG_WARN("Dropping a broadcast on %s, which is not a subscribed path\n", broadcast.path().c_str());
    return;
  }
  // Without a live router the broadcast is dropped.
  const auto live = router::live_impl();
  if (!live) return;
  Message injected = broadcast;
  injected.set_msg_id(_broadcast_mark);
  live->send_message(std::move(injected), response_callback());
}

endpoint_updater_proxy::timer_ptr endpoint_updater_proxy::_handle_ready(const Message& ready) {
  NORV_LOG_INFO("Received OOB message from remote site. Remote Origin: %s\n", ready.origin().c_str());
  _remote_origin = ready.origin();
  NORV_LOG_INFO("We are now clear to send messages...\n");
  // Set before the loop, because `_send_request_to_remote` refuses everything while it is false.
  _clear_to_send = true;
  for (const auto& queued : _book.take_unsent()) {
    if (!queued) {
      NORV_LOG_WARN("Empty request was found. Ignoring it.\n");
      continue;
    }
    NORV_LOG_INFO(" Sending queued up message: %s\n", queued->describe().c_str());
    if (!_send_request_to_remote(queued)) {
      NORV_LOG_ERROR(" Could not send messages %s, holding it back...\n", queued->describe().c_str());
      // Put back with the current time, so its wait is counted afresh from here.
      _queue_unsent_request(queued);
    }
  }
  NORV_LOG_INFO("Done with remote initialization.\n");
  return _arm_timer_if_idle();
}

void endpoint_updater_proxy::_handle_reply(const Message& reply) {
  if (reply.msg_id().empty()) {
    NORV_LOG_ERROR("The message has no msg_id field!\n");
    return;
  }
  const auto id = parse_updater_message_id(reply.msg_id());
  if (!id) {
    NORV_LOG_ERROR("Received message with a malformed id '%s'; dropping it\n", body_for_log(reply.msg_id()).c_str());
    return;
  }
  // Taking the request removes it from the book, so a second reply with the same id, or one that
  // arrives after the request expired, ends in the error below.
  const auto waiting = _book.take_pending(*id);
  if (!waiting) {
    NORV_LOG_ERROR("Received message with id %lld, but there's no request pending for it!\n",
                   static_cast<long long>(*id));
    return;
  }
  if (!reply.has_result()) {
    waiting->complete_with_error(Result::FAULTED, "reply without result");
    return;
  }
  waiting->complete_from_message(reply);
}

request::status endpoint_updater_proxy::proxying_handler(const std::shared_ptr<request>& r) {
  // Declared before the lock, so it is destroyed after the lock is released.
  timer_ptr spent;
  std::lock_guard lock(_state_mutex);
  if (r->is_broadcast()) {
    const auto envelope = r->message();
    if (envelope->msg_id() == _broadcast_mark ||
        (!_remote_origin.empty() && envelope->origin() == _remote_origin)) {
      NORV_LOG_INFO("Stopping broadcast for %s\n", r->describe().c_str());
      return r->complete();
    }
  }
  if (!_send_request_to_remote(r)) {
    NORV_LOG_INFO("Queueing up message (proxy not connected yet): %s\n", r->describe().c_str());
    _queue_unsent_request(r);
  }
  spent = _arm_timer_if_idle();
  // The mutex is held until `detach` has returned, so a reply, a close or an expiry on another
  // thread cannot take the request out of the book and complete it first.
  return r->detach();
}

bool endpoint_updater_proxy::_send_request_to_remote(const std::shared_ptr<request>& r) {
  if (!_clear_to_send) return false;
  const std::uint64_t id = next_updater_message_id();
  Message forwarded = *r->message();  // its own copy: it gets the peer's message id
  forwarded.set_msg_id(std::to_string(id));
  if (!_client_node->Send(_connection_id, encode_envelope(forwarded))) return false;
  NORV_LOG_INFO("Forwarded via proxy: %s %s\n%s\n", verb_name(forwarded.verb()).c_str(), forwarded.path().c_str(),
                json_for_log(forwarded).c_str());
  // The reply may reach the I/O thread before this line runs, but `_handle_reply` needs the mutex
  // held here and so finds the entry. The deadline for the reply starts now, apart from the time
  // spent queued.
  _book.add_pending(id, r, clock::now());
  return true;
}

void endpoint_updater_proxy::_queue_unsent_request(const std::shared_ptr<request>& r) {
  _book.queue_unsent(r, clock::now());
}

endpoint_updater_proxy::timer_ptr endpoint_updater_proxy::_arm_timer_if_idle() {
  // One timer is enough, as every request gets the same deadline. With 60 s, a request at 0 s arms
  // the timer and one at 10 s arms nothing; the alarm at 60 s expires the first and the restart
  // waits about 10 s more for the second. If the first was answered meanwhile, the alarm expires
  // nothing and just restarts.
  if (_timer_armed || _stopping) return nullptr;
  const auto wait = _book.time_to_next_expiry(clock::now());
  if (!wait) return nullptr;
  timer_ptr spent = std::move(_timer);
  // The callback can hold a plain `this` because the destructor destroys the timer, and so joins
  // the callback, before any member goes away.
  _timer = std::make_unique<utils::timer::SingleShotTimer>(
      wait->count(), [this](clock::time_point) { on_alarm(); }, "Updater proxy timer", /*start=*/true);
  _timer_armed = true;
  return spent;
}

void endpoint_updater_proxy::on_alarm() {
  try {
    NORV_LOG_INFO("ProxyTimer: returning unsent messages as UNREACHABLE...\n");
    std::lock_guard lock(_state_mutex);
    // Cleared first; otherwise the restart below would take this spent timer for an armed one and
    // later requests would never expire.
    _timer_armed = false;
    for (const auto& expired : _book.take_expired(clock::now())) {
      NORV_LOG_ERROR("UNREACHABLE: %s\n", expired->describe().c_str());
      expired->complete_with_error(Result::UNREACHABLE, "");
    }
    if (_stopping) return;
    // The next timer is made on another thread: this one's thread cannot replace its own timer.
    norv::concurrent::dpAsync(proxy_job(_weak_self, _references.acquire(), [](endpoint_updater_proxy& self, bool cancelled) {
      // A cancelled restart leaves no timer armed; the next forwarded request or ready message
      // arms one.
      if (cancelled) {
        NORV_LOG_INFO("endpoint_updater_proxy::on_alarm: Operation cancelled.");
        return;
      }
      timer_ptr spent;
      std::lock_guard lock(self._state_mutex);
      spent = self._arm_timer_if_idle();
    }));
  } catch (const std::exception& e) {
    // Exceptions end here in the log instead of leaving the callback on the timer's thread.
    NORV_LOG_ERROR("%s\n", e.what());
  } catch (...) {
    NORV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
}

}  // namespace norv::router
