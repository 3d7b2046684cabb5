/*
 * Carries one envelope from its creation to its single answer. The make_request variants choose
 * between an envelope the request may write itself and one it may share with others. The
 * complete_* methods all end in complete_internal, which accepts a result only while the stored
 * code is still INVALID. An accepted answer is stored first and then announced with the locks
 * released: to the watchdog, the owning queue, the callback queue and the future result, in that
 * order. Forwarding ties two requests together, since the callback of the forwarded one completes
 * the original.
 */
#include "router/request_impl.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "router/callback_queue.h"
#include "router/endpoint_context.h"
#include "router/future_result_impl.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "router/router_threads.h"
#include "router/verb_name.h"

namespace norv::router {

namespace {

using norv::protocol::Message;
using norv::protocol::Result;

// Ids start at 0 and are unique within the process, so a copy made for another recipient has a
// different id from its source.
std::atomic<std::int64_t> next_request_id{0};

// The name of a verb as the Verb enumeration spells it (empty for a value without a name). The
// names of the small values are looked up once: every request is described several times.
std::string_view verb_text(int verb) {
  constexpr int known = 16;
  // The views refer to names owned by the generated descriptor, so no text is copied. For example,
  // verb 15 is read from this table, while 16 or -1 takes the descriptor lookup below.
  static const auto names = [] {
    std::array<std::string_view, known> all;
    for (int v = 0; v < known; ++v) {
      const auto* value = norv::protocol::Message_Verb_descriptor()->FindValueByNumber(v);
      if (value) all[static_cast<std::size_t>(v)] = value->name();
    }
    return all;
  }();
  if (verb >= 0 && verb < known) return names[static_cast<std::size_t>(verb)];
  const auto* value = norv::protocol::Message_Verb_descriptor()->FindValueByNumber(verb);
  return value ? std::string_view(value->name()) : std::string_view();
}

void unwatch(const std::shared_ptr<request>& r) {
  if (const auto live = router::live_impl()) live->unwatch_request(r);
}

// Writes a completion into `envelope`: the result, and the payload when the completion brings one
// (moved, not copied).
void record_answer(Message& envelope, std::int32_t code, const std::string& what,
                   std::optional<google::protobuf::Any> payload) {
  if (payload) *envelope.mutable_payload() = std::move(*payload);
  auto* result = envelope.mutable_result();
  result->set_code(static_cast<Result::Code>(code));
  if (!what.empty() || !result->what().empty()) result->set_what(what);  // an empty text is not stored
}

// A new envelope for the answer to `sent`, which readers may hold and so cannot be written: the
// sent envelope's addressing (id, verb, path, origin and any fields this build does not know),
// and its payload only when the completion keeps it.
Message copy_to_answer(const Message& sent, bool keeps_payload) {
  Message answered;
  answered.set_msg_id(sent.msg_id());
  answered.set_verb(sent.verb());
  answered.set_path(sent.path());
  answered.set_origin(sent.origin());
  const auto* reflection = Message::GetReflection();
  if (const auto& unknown = reflection->GetUnknownFields(sent); !unknown.empty())
    reflection->MutableUnknownFields(&answered)->MergeFrom(unknown);
  if (keeps_payload && sent.has_payload()) *answered.mutable_payload() = sent.payload();
  return answered;
}

}  // namespace

request_impl::request_impl(std::shared_ptr<const Message> envelope, request_handler handler,
                           std::shared_ptr<endpoint_context> context, response_callback callback)
    : id_(next_request_id.fetch_add(1)),
      envelope_(std::move(envelope)),
      handler_(std::move(handler)),
      context_(std::move(context)),
      callback_(std::move(callback)) {}

request_impl::request_impl(std::shared_ptr<Message> envelope, request_handler handler,
                           std::shared_ptr<endpoint_context> context, response_callback callback)
    : request_impl(std::shared_ptr<const Message>(envelope), std::move(handler), std::move(context),
                   std::move(callback)) {
  // The delegated constructor received a copy of the pointer, so the parameter is still set here.
  // Moving it there instead would leave null, and each completion would then build a replacement
  // envelope.
  own_envelope_ = envelope.get();
}

std::shared_ptr<request_impl> request_impl::make_request(const std::string& path, request_handler handler,
                                                         response_callback callback) {
  auto envelope = std::make_shared<Message>();
  envelope->set_path(path);
  envelope->set_verb(Message::SET);
  return std::make_shared<request_impl>(std::move(envelope), std::move(handler), nullptr,
                                        std::move(callback));
}

std::shared_ptr<request_impl> request_impl::make_request(const std::shared_ptr<endpoint_context>& context,
                                                         Message envelope, response_callback callback) {
  request_handler handler = context ? context->handler() : request_handler();
  return std::make_shared<request_impl>(std::make_shared<Message>(std::move(envelope)), std::move(handler),
                                        context, std::move(callback));
}

std::shared_ptr<request_impl> request_impl::make_request(const std::shared_ptr<endpoint_context>& context,
                                                         std::shared_ptr<const Message> envelope,
                                                         response_callback callback) {
  request_handler handler = context ? context->handler() : request_handler();
  return std::make_shared<request_impl>(std::move(envelope), std::move(handler), context,
                                        std::move(callback));
}

// The callback is copied, not taken, so it can run once for each of the two requests. A request
// whose callback has been delivered already passes on none, and an expired future result is
// skipped.
std::shared_ptr<request_impl> request_impl::copy_for(const std::shared_ptr<endpoint_context>& context,
                                                     std::shared_ptr<const Message> envelope) const {
  response_callback callback;
  std::shared_ptr<future_result> future;
  {
    std::shared_lock lock(data_lock_);
    callback = callback_;
    future = future_.lock();
  }
  auto copy = make_request(context, std::move(envelope), std::move(callback));
  if (future) copy->set_future(future);
  return copy;
}

// Sends the error through an ordinary request, so the future gets it by way of set_result like
// other answers. The request holds the future weakly, so the caller's shared pointer has to keep
// it alive during the call.
void request_impl::complete_future_with_error(const std::shared_ptr<future_result_impl>& future,
                                              const Message& envelope, std::int32_t code,
                                              const std::string& what) {
  auto answer = make_request(envelope.path(), request_handler(), response_callback());
  answer->set_future(future);
  answer->complete_with_error(code, what);
}

void request_impl::create_callback_queue() { callback_queue::create(); }
void request_impl::release_callback_queue() { callback_queue::release(); }

void request_impl::set_context(const std::shared_ptr<endpoint_context>& context) {
  std::unique_lock lock(data_lock_);
  context_ = context;
  handler_ = context ? context->handler() : request_handler();
}

void request_impl::set_queue(const std::shared_ptr<message_queue_impl>& queue) {
  std::unique_lock lock(data_lock_);
  queue_ = queue;
}

// Kept as a weak pointer: a future result that its holders have dropped is not told of the
// completion, and has_future turns false.
void request_impl::set_future(const std::shared_ptr<future_result>& future) {
  std::unique_lock lock(data_lock_);
  future_ = future;
}

bool request_impl::has_future() const {
  std::shared_lock lock(data_lock_);
  return !future_.expired();
}

response_callback request_impl::callback() const {
  std::shared_lock lock(data_lock_);
  return callback_;
}

std::shared_ptr<const Message> request_impl::message() const {
  std::shared_lock lock(data_lock_);
  // The shared lock excludes the completion's exclusive one. A reader either sets the flag before
  // the completion looks at it, which then builds a new envelope, or gets the lock afterwards and
  // receives the finished envelope.
  envelope_handed_out_.store(true, std::memory_order_relaxed);  // the data lock orders it
  return envelope_;
}

request_handler request_impl::handler() const {
  std::shared_lock lock(data_lock_);
  return handler_;
}

std::uint32_t request_impl::registration_token() const {
  std::shared_lock lock(data_lock_);
  return context_ ? context_->token() : 0;
}

bool request_impl::has_verb(int verb) const {
  std::shared_lock lock(data_lock_);
  return envelope_->verb() == verb;
}

bool request_impl::is_get() const { return has_verb(Message::GET); }
bool request_impl::is_set() const { return has_verb(Message::SET); }
bool request_impl::is_remove() const { return has_verb(Message::REMOVE); }
bool request_impl::is_subscribe() const { return has_verb(Message::SUBSCRIBE); }
bool request_impl::is_broadcast() const { return has_verb(Message::BROADCAST); }

std::string request_impl::path() const {
  std::shared_lock lock(data_lock_);
  return envelope_->path();
}

bool request_impl::unpack_payload(google::protobuf::Message& out) const {
  std::shared_lock lock(data_lock_);
  // A negative code marks a failed request, whose payload is not offered to the reader. With other
  // codes UnpackTo decides, and it returns false when the payload holds another message type.
  if (envelope_->result().code() < 0) return false;
  return envelope_->payload().UnpackTo(&out);
}

void request_impl::unpack_payload_or_throw(google::protobuf::Message& out) const {
  std::shared_lock lock(data_lock_);
  if (envelope_->result().code() < 0) {
    NORV_LOG_ERROR("Request status is not OK! '%s'\n", envelope_->path().c_str());
    throw request_unpack_exception("Request status is not OK! " + envelope_->path());
  }
  if (!envelope_->payload().UnpackTo(&out)) {
    NORV_LOG_ERROR("Wrong payload format! '%s'\n", envelope_->path().c_str());
    throw request_unpack_exception("Wrong payload format!");
  }
}

google::protobuf::Any request_impl::response_payload() const {
  std::shared_lock lock(data_lock_);
  return envelope_->payload();
}

// "[<id> - <verb> <path>]". Several log lines of every request carry it, so it is appended
// piece by piece rather than formatted; the path ends at its first NUL, as with "%s".
std::string request_impl::describe_locked() const {
  char id[24];
  const auto id_end = std::to_chars(id, id + sizeof id, static_cast<long long>(id_)).ptr;
  const std::string_view verb = verb_text(envelope_->verb());
  const std::string_view path(envelope_->path().c_str());
  std::string text;
  // The 6 covers the two brackets, the " - " and the space between verb and path. Id 7 with verb
  // GET and path /a gives 1 + 3 + 2 + 6 = 12 characters, the length of "[7 - GET /a]".
  text.reserve(static_cast<std::size_t>(id_end - id) + verb.size() + path.size() + 6);
  text.append("[").append(id, id_end).append(" - ").append(verb).append(" ").append(path).append("]");
  return text;
}

std::string request_impl::describe() const {
  std::shared_lock lock(data_lock_);
  return describe_locked();
}

request::status request_impl::complete_with_payload(const google::protobuf::Message& payload) {
  google::protobuf::Any packed;
  packed.PackFrom(payload);
  return complete_internal(Result::SUCCESS, std::string(), std::move(packed));
}

request::status request_impl::complete() { return complete_with_error(Result::SUCCESS, std::string()); }

// Passing no payload leaves the sent one in the envelope, so a request completed without data
// still shows what its sender put in.
request::status request_impl::complete_with_error(std::int32_t code, const std::string& what) {
  return complete_internal(code, what, std::nullopt);
}

request::status request_impl::complete_from_request(const std::shared_ptr<request>& other) {
  // One snapshot of the other request: its result and payload are read together.
  const auto answer = other->message();
  // The payload is passed even when it is empty, so it replaces the sent one. If the other request
  // is still open, its code is INVALID and the completion is refused.
  return complete_internal(answer->result().code(), answer->result().what(), answer->payload());
}

request::status request_impl::complete_from_message(const Message& answer) {
  return complete_internal(answer.result().code(), answer.result().what(), answer.payload());
}

// Returns completed for a refused answer as well, so the return value does not tell the caller
// whether this answer won.
request::status request_impl::complete_internal(std::int32_t code, const std::string& what,
                                                std::optional<google::protobuf::Any> payload) {
  const auto self = shared_from_this();
  std::shared_ptr<const Message> replaced;  // let go after the locks: it may hold a large payload
  {
    std::unique_lock request_guard(request_lock_);
    const std::int32_t current = result_code();
    // A handler may answer without knowing of a cancellation, so a late answer is logged as
    // information only and dropped.
    if (current == Result::CANCELLED) {
      NORV_LOG_INFO("Router::completing cancelled request: %s\n", describe().c_str());
      if (watched_.load()) unwatch(self);
      return status::completed;
    }
    if (current != Result::INVALID) {
      // A cancellation that arrives after the answer is refused without a warning; any other
      // second completion is a mistake of the caller.
      if (code != Result::CANCELLED) {
        NORV_LOG_WARN(
            "Request (%s) has completed already (code 0x%08x). Do NOT call complete_* on it again!\n",
            describe().c_str(), static_cast<unsigned>(current));
      }
      return status::completed;
    }
    if (code == Result::INVALID) {
      NORV_LOG_ERROR("Request (%s): Cannot complete with code INVALID!\n", describe().c_str());
      return status::completed;
    }
    // The calls to describe and result_code above take the data lock themselves. The mutex is not
    // recursive, so the exclusive lock may be taken only after them.
    std::unique_lock data_guard(data_lock_);
    if (own_envelope_ && !envelope_handed_out_.load(std::memory_order_relaxed)) {
      // No pointer to the envelope has left the request; the readers under the lock wait.
      record_answer(*own_envelope_, code, what, std::move(payload));
    } else {
      // Readers may hold the envelope: a new one takes its place. Completions are the only writers
      // and the request lock serialises them, so the envelope stays the current one while the new
      // one is made without the data lock.
      data_guard.unlock();
      Message answered = copy_to_answer(*envelope_, !payload.has_value());
      record_answer(answered, code, what, std::move(payload));
      auto snapshot = std::make_shared<const Message>(std::move(answered));
      data_guard.lock();
      replaced = std::exchange(envelope_, std::move(snapshot));
      // The pointer belonged to the envelope just replaced, which readers may still hold or the
      // reset below may free, so it must not outlive the exchange.
      own_envelope_ = nullptr;
    }
  }
  replaced.reset();

  // A request that was never handed to the watchdog is not in it: the router is not asked.
  if (watched_.load()) unwatch(self);
  if (code != Result::SUCCESS) {
    NORV_LOG_WARN("Request (%s) failed with %08x: %s\n", describe().c_str(), static_cast<unsigned>(code),
                  what.c_str());
  }

  std::shared_ptr<message_queue_impl> queue;
  bool has_callback = false;
  std::shared_ptr<future_result> future;
  {
    std::shared_lock lock(data_lock_);
    queue = queue_;
    has_callback = static_cast<bool>(callback_);
    future = future_.lock();
  }
  if (queue) queue->finalize_request(self);
  if (has_callback) {
    // Capturing self keeps the request alive until the queue runs the task, even when nobody else
    // holds it.
    callback_queue::post([self](bool) {
      router_thread_scope scope;
      std::static_pointer_cast<request_impl>(self)->deliver_callback();
    });
  }
  if (future) std::static_pointer_cast<future_result_impl>(future)->set_result(self);
  return status::completed;
}

void request_impl::deliver_callback() {
  response_callback callback;
  {
    std::unique_lock lock(data_lock_);
    // Taking the callback out under the exclusive lock means that a second call finds nothing, and
    // that whatever the callback captured is released once it has run. The explicit null is needed
    // because a moved-from std::function is left in an unspecified state.
    callback = std::move(callback_);
    callback_ = nullptr;
  }
  if (!callback) return;
  try {
    callback(shared_from_this());
  } catch (const request_unpack_exception& e) {
    NORV_LOG_WARN("Callback failed to unpack payload: %s. Continuing processing...\n", e.what());
  }
}

// Holding the request lock closes the gap between the check and the hand-over to the watchdog: a
// completion either came first, and the request is not watched, or it waits until the hand-over is
// done. The status is returned either way, so a request that is already completed can still report
// deferred or detached.
request::status request_impl::mark_open(status returned) {
  std::unique_lock request_guard(request_lock_);
  if (!is_completed()) {
    if (const auto live = router::live_impl()) live->watch_request(shared_from_this());
  }
  return returned;
}

request::status request_impl::defer() { return mark_open(status::deferred); }
request::status request_impl::detach() { return mark_open(status::detached); }

request::status request_impl::forward_detached(const std::string& path,
                                               const google::protobuf::Any* payload) {
  // The answer may arrive before detach runs; mark_open then sees a completed request and does not
  // watch it. The same happens without a live router, where forward_to has already completed the
  // request with NOT_READY.
  forward_to(path, payload);
  return detach();
}

void request_impl::forward_to(const std::string& path, const google::protobuf::Any* payload) {
  Message forwarded;
  {
    std::shared_lock lock(data_lock_);
    forwarded.set_verb(envelope_->verb());
    *forwarded.mutable_payload() = payload ? *payload : envelope_->payload();
  }
  forwarded.set_path(path);
  const auto live = router::live_impl();
  if (!live) {
    complete_with_error(Result::NOT_READY, "Router isn't valid");
    return;
  }
  auto self = shared_from_this();
  // The callback shares ownership of this request, so it stays alive while the answer is awaited.
  // Errors come back the same way as successes, with code, text and payload carried over.
  live->send_message(std::move(forwarded), [self](const std::shared_ptr<request>& answer) {
    NORV_LOG_DEBUG("forwarding completing self:%s with %s\n", self->describe().c_str(),
                   answer->describe().c_str());
    self->complete_from_request(answer);
  });
}

bool request_impl::is_success() const { return result_code() == Result::SUCCESS; }
// INVALID is the one code that means open, so cancelled and failed requests count as completed
// too.
bool request_impl::is_completed() const { return result_code() != Result::INVALID; }

std::int32_t request_impl::result_code() const {
  std::shared_lock lock(data_lock_);
  return envelope_->result().code();
}

std::string request_impl::result_what() const {
  std::shared_lock lock(data_lock_);
  return envelope_->result().what();
}

}  // namespace norv::router
