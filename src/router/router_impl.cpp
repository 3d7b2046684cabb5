/*
 * Takes messages from senders and brings them to the queues whose handlers were registered for
 * their path and verb. A message enters through dispatch, which checks it and then holds it back,
 * cancels it or routes it by the router's state. for_each_route walks the matching table entries,
 * and push_through hands a request to the queue of each entry visited. add_route and remove_route
 * change the table under the exclusive side of the lock that routing shares. The answer to a
 * message without a handler is made after that lock is released.
 */
#include "router/router_impl.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "platform/platform_utils.h"
#include "router/endpoint_base.h"
#include "router/endpoint_context.h"
#include "router/future_result_impl.h"
#include "router/log_records.h"
#include "router/message_queue_impl.h"
#include "router/operation_tracker.h"
#include "router/process_queue_job.h"
#include "router/request_impl.h"
#include "router/verb_name.h"

namespace norv::router {

namespace {

using norv::protocol::Message;
using norv::protocol::Result;

constexpr std::uint64_t tracked_operation_limit_seconds = 60;

// Route tokens name routes across all routers of the process; 0 never names a route.
std::atomic<std::uint32_t> last_route_token{0};

// Clamped to 8..10 threads: 4 processors give 8, 9 give 9 and 64 give 10.
std::uint64_t worker_thread_count() {
  return std::clamp<std::uint64_t>(norv::util::platform::processor_count(), 8, 10);
}

// Two places depend on this: for_each_route ends its walk after the first match, and route may
// therefore move the message into that one request.
bool stops_at_first_match(int verb) { return verb == Message::GET || verb == Message::SET; }

}  // namespace

router_impl::router_impl(std::string name)
    : name_(std::move(name)),
      job_queue_(norv::concurrent::kStartupActivateAndStart, norv::concurrent::kExecutorThreadPool) {
  job_queue_.setLimit(norv::concurrent::kLimitThreads, worker_thread_count());
  job_queue_.setName("router");
  request_impl::create_callback_queue();
}

// Requests still held back are cancelled before the callback queue is released, so their
// completions run while this router's hold on that queue stands. After perform_shutdown the list
// has already been emptied.
router_impl::~router_impl() {
  watchdog_.shut_down();
  cancel_held_back();
  request_impl::release_callback_queue();
}

// Changes the state alone. The lock keeps the switch from falling between dispatch's second look
// at the state and its push to the list.
void router_impl::reset() {
  std::lock_guard guard(held_back_lock_);
  state_.store(life_state::idle);
}

// Looks at the verb and the result only. An unknown or empty path passes here and fails later, in
// for_each_route.
bool router_impl::is_valid_message(const Message& message) const {
  if (message.verb() == Message::SUBSCRIBE) {
    NORV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base function "
        "'register_subscription' instead!\n");
    return false;
  }
  if (message.verb() == Message::UNSUBSCRIBE) {
    NORV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is usually done by "
        "deleting the message_queue!\n");
    return false;
  }
  if (message.result().code() != Result::INVALID) {
    NORV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make sure to use a "
        "CLEARED Message protocol buffer when sending messages");
    return false;
  }
  return true;
}

// The caller gets a future in every case; a refused, cancelled or unroutable message completes it
// with an error.
std::shared_ptr<future_result> router_impl::post_message(Message message) {
  auto future = std::make_shared<future_result_impl>();
  dispatch(std::move(message), reply_to{response_callback(), future});
  return future;
}

void router_impl::send_message(Message message, response_callback callback) {
  dispatch(std::move(message), reply_to{std::move(callback), nullptr});
}

void router_impl::dispatch(Message message, reply_to sender) {
  if (!is_valid_message(message)) {
    NORV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    if (sender.future)
      request_impl::complete_future_with_error(sender.future, message, Result::INVALID_ARG,
                                               "message invalid!");
    return;
  }
  if (message.origin().empty()) message.set_origin(name_);

  // The first read takes no lock, so senders stay off the mutex once start-up is over.
  if (state_.load() == life_state::idle) {
    // The state is read again under the held-back lock, under which start-up switches to
    // "active" before it drains the list: a message is either drained or routed.
    std::lock_guard guard(held_back_lock_);
    if (state_.load() == life_state::idle) {
      // The request has no context yet, since its route is looked up at replay. The message is
      // copied, not moved, because the log line below still reads its path.
      auto held = make_sender_request(nullptr, message, sender);
      if (sender.future) sender.future->keep_request(held);
      NORV_LOG_DEBUG("Message to >%s< is being held back until we're done with startup...\n",
                     message.path().c_str());
      held_back_.push_back(std::move(held));
      return;
    }
  }
  // Also reached by a message that first saw "idle" and found another state under the lock.
  if (state_.load() == life_state::down) {
    NORV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n",
                   message.path().c_str());
    make_sender_request(nullptr, message, sender)
        ->complete_with_error(Result::CANCELLED, "system is shutting down.");
    return;
  }
  route(message, sender);
}

// The request made of a message of its own can answer it in place; one of a shared message cannot.
std::shared_ptr<request_impl> router_impl::make_sender_request(
    const std::shared_ptr<endpoint_context>& context, Message message, const reply_to& sender) {
  auto r = request_impl::make_request(context, std::move(message), sender.callback);
  // Attached before the request is pushed anywhere, because a recipient may answer it as soon as
  // it is queued.
  if (sender.future) r->set_future(sender.future);
  return r;
}

std::shared_ptr<request_impl> router_impl::make_sender_request(
    const std::shared_ptr<endpoint_context>& context, std::shared_ptr<const Message> message,
    const reply_to& sender) {
  auto r = request_impl::make_request(context, std::move(message), sender.callback);
  if (sender.future) r->set_future(sender.future);
  return r;
}

// Runs inside the visits of for_each_route, so the table's shared lock is held here and this path
// must not ask for the exclusive one. When push_request returns false, the queue's pending
// requests are dumped at info level.
void router_impl::push_through(const std::shared_ptr<endpoint_context>& context,
                               const std::shared_ptr<request>& r) {
  // Three cases: no value means the queue gave no view and the default logger is asked instead; a
  // null logger means nobody keeps the dump; otherwise the dump goes to that logger.
  std::optional<std::shared_ptr<spdlog::logger>> info_logger;  // the queue's view, when it had one
  if (context->push_request(r, &info_logger)) return;
  if (!info_logger) {
    auto logger = spdlog::default_logger();
    if (logger && !keeps_records(*logger, spdlog::level::info)) logger.reset();
    info_logger = std::move(logger);
  }
  if (!*info_logger) return;  // the dump is built only to be stored
  log_series dump(*info_logger, spdlog::level::info);
  const auto& queue = context->queue();
  dump.write(NORV_LOG_SOURCE_LOC_(), "Queue %s busy processing other job\n", queue->name().c_str());
  for (const auto& pending : queue->pending_snapshot())
    dump.write(NORV_LOG_SOURCE_LOC_(), "  Pending: %s\n", pending->describe().c_str());
}

// The result tells a wrong path from a wrong verb. With only a GET entry for "/a", a SET to "/a"
// yields INVALID_ARG and a GET to "/b" yields NO_SUCH_PATH. In both cases no visit has run, so the
// caller still owns its message whole.
template <typename Visit>
router_impl::unroutable router_impl::for_each_route(int verb, const std::string& path, Visit&& visit) {
  bool verb_matched = false;
  {
    std::shared_lock guard(routing_lock_);
    const auto [first, last] = routing_table_.equal_range(path);
    if (first == last) {
      return {Result::NO_SUCH_PATH, utils::string::Format("message path '%s' not found.", path.c_str())};
    }
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second->verb() != static_cast<std::uint32_t>(verb)) continue;
      verb_matched = true;
      visit(entry->second);
      if (stops_at_first_match(verb)) break;
    }
  }
  // The empty result has code 0, which the callers compare with Result::INVALID.
  if (verb_matched) return {};
  return {Result::INVALID_ARG,
          utils::string::Format("no handler for '%s %s'.", verb_name(verb).c_str(), path.c_str())};
}

void router_impl::route(Message& message, const reply_to& sender) {
  // Refers into `message`, which the visit of a GET or SET moves away. The visit below therefore
  // reads it for the tracker before it pushes.
  const std::string& path = message.path();
  const bool only_recipient = stops_at_first_match(message.verb());
  std::shared_ptr<const Message> shared;  // made at the first recipient of a BROADCAST or REMOVE
  const auto failure = for_each_route(message.verb(), path, [&](const context_ptr& context) {
    const auto push = [&](const reply_to& recipient) {
      // The one recipient of a GET or SET takes the message itself; the routing stops after it.
      // Several recipients share one copy, and `message` stays whole for the visits after.
      if (only_recipient) {
        push_through(context, make_sender_request(context, std::move(message), recipient));
        return;
      }
      if (!shared) shared = std::make_shared<const Message>(message);
      push_through(context, make_sender_request(context, shared, recipient));
    };
    // Only sends are tracked, not posts. Each recipient gets an operation of its own, so a
    // broadcast to three subscribers opens three, each ended by its own completion.
    if (tracking_.load() && !sender.future) {
      reply_to recipient = sender;
      auto* tracker = operation_tracker::instance();
      const std::uint64_t id = tracker ? tracker->begin_operation(path, tracked_operation_limit_seconds) : 0;
      // The callback is copied because the completion can come after `sender` is gone. The tracker
      // is looked up again for the same reason: it may have been destroyed meanwhile. The
      // operation ends before the sender hears of the outcome.
      recipient.callback = [id, callback = sender.callback](const std::shared_ptr<request>& done) {
        if (auto* t = operation_tracker::instance()) t->end_operation(id);
        if (callback) callback(done);
      };
      push(recipient);
    } else {
      push(sender);
    }
  });
  if (failure.code == Result::INVALID) return;
  if (sender.future) {
    request_impl::complete_future_with_error(sender.future, message, failure.code, failure.what);
  } else if (sender.callback || failure.code != Result::NO_SUCH_PATH) {
    // An unknown path is answered only to a sender that listens; a missing verb always is.
    request_impl::make_request(nullptr, message, sender.callback)
        ->complete_with_error(failure.code, failure.what);
  }
}

void router_impl::send_request(const std::shared_ptr<request_impl>& r) {
  // A request has one handler and one owning queue, so it can serve one recipient only. The first
  // matching route gets it; every further one (a BROADCAST or REMOVE with several handlers) gets a
  // request of its own for the same message, callback and future result, as a new message would.
  // The message is taken before the first push (a recipient may answer it at once); the further
  // recipients share it.
  const auto envelope = r->message();
  bool first = true;
  const auto failure = for_each_route(envelope->verb(), envelope->path(), [&](const context_ptr& context) {
    if (first) {
      first = false;
      // A held-back request was made without a context, so it gets one before the push lets a
      // handler see it.
      r->set_context(context);
      push_through(context, r);
    } else {
      push_through(context, r->copy_for(context, envelope));
    }
  });
  // A failure means that no visit ran, so `r` is in no queue and can be completed here.
  if (failure.code != Result::INVALID) r->complete_with_error(failure.code, failure.what);
}

// Only lists the endpoint, which must not be null. perform_startup registers the routes and starts
// the endpoints from a snapshot, so it does not touch an endpoint added after that snapshot.
void router_impl::register_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  NORV_LOG_TRACE("registering new endpoint: %p: %s\n", static_cast<const void*>(endpoint.get()),
                 endpoint->name().c_str());
  std::unique_lock guard(endpoints_lock_);
  if (auto queue = endpoint->get_message_queue()) queue->reset_started();
  endpoints_.push_back(std::move(endpoint));
}

// The queue refers to the router weakly, as the router's list owns the queue and a strong pointer
// back would keep both alive. shared_from_this needs a router that is itself held by a shared_ptr.
std::shared_ptr<message_queue> router_impl::create_message_queue(const std::string& name) {
  std::weak_ptr<router_impl> self = shared_from_this();
  auto queue = std::make_shared<message_queue_impl>(std::move(self), name);
  std::unique_lock guard(queues_lock_);
  message_queues_.push_back(queue);
  return queue;
}

// A queue that is not in the list is still unregistered. That step runs without the list's lock,
// and the caller's pointer keeps the queue alive for it.
void router_impl::remove_message_queue(const std::shared_ptr<message_queue>& queue) {
  {
    std::unique_lock guard(queues_lock_);
    message_queues_.remove(queue);
  }
  queue->unregister_all();
}

// A SUBSCRIBE is stored as BROADCAST, which is how a broadcast to "/event" finds its subscribers.
// Three queues may each subscribe to "/event" and get three entries; a second subscription from
// one of them returns 0 and changes nothing.
std::uint32_t router_impl::add_route(const std::shared_ptr<message_queue_impl>& queue, std::uint32_t verb,
                                     const std::string& path, request_handler handler,
                                     std::shared_ptr<google::protobuf::Message> prototype) {
  if (!queue || verb == Message::INVALID || path.empty()) return 0;
  const std::uint32_t effective_verb = verb == Message::SUBSCRIBE ? std::uint32_t{Message::BROADCAST} : verb;

  std::unique_lock guard(routing_lock_);
  const auto [first, last] = routing_table_.equal_range(path);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second->verb() == effective_verb && entry->second->queue() == queue) return 0;
  }
  // emplace keeps the first prototype of a verb and path; a later one from another queue is
  // dropped.
  if (prototype) payloads_.emplace(payload_key{effective_verb, path}, std::move(prototype));
  if (!handler) return 0;  // a declared route: listed, never routed to

  const std::uint32_t token = ++last_route_token;
  // multimap::insert places the entry after the existing entries of its key.
  routing_table_.insert(
      {path, std::make_shared<endpoint_context>(token, effective_verb, path, queue, std::move(handler))});
  return token;
}

// Token 0, which add_route returns when it added nothing, throws; an unknown or already removed
// token is ignored. The search is linear because the table is keyed by path.
void router_impl::remove_route(std::uint32_t token) {
  if (token == 0) throw std::invalid_argument("cannot unregister invalid tokens!");
  std::shared_ptr<endpoint_context> removed;
  {
    std::unique_lock guard(routing_lock_);
    const auto entry = std::find_if(routing_table_.begin(), routing_table_.end(),
                                    [token](const auto& e) { return e.second->token() == token; });
    if (entry == routing_table_.end()) return;
    removed = entry->second;
    routing_table_.erase(entry);
  }
  // Outside the table's lock: cancelling completes requests, whose senders may route again.
  removed->unregister();
}

// Work for a queue that is not started is dropped here, not kept for later. The job holds the
// router weakly, so a waiting job does not prolong the router's life.
void router_impl::schedule_queue(const std::shared_ptr<message_queue_impl>& queue) {
  if (!queue->is_started()) return;
  std::weak_ptr<router_impl> self = shared_from_this();
  job_queue_.enqueue(std::make_unique<process_queue_job>(std::move(self), queue));
}

// Appends to `routes` without clearing it. The list is collected under the shared lock, then
// sorted and handed over without it.
void router_impl::get_routes(norv::protocol::Routes& routes) {
  std::vector<norv::protocol::Routes_Route> listed;
  {
    std::shared_lock guard(routing_lock_);
    // Looks the payload up by the verb and path already set in `route`, so both must be filled in
    // before the call.
    const auto describe_payload = [this](norv::protocol::Routes_Route& route) {
      const auto prototype =
          payloads_.find(payload_key{static_cast<std::uint32_t>(route.verb()), route.path()});
      if (prototype == payloads_.end()) return;
      route.set_payload(prototype->second->GetDescriptor()->full_name());
      std::unique_ptr<google::protobuf::Message> example(prototype->second->New());
      route.set_example_json(norv::util::protobuf::to_string(*example, true, true));
    };
    for (const auto& [path, context] : routing_table_) {
      norv::protocol::Routes_Route route;
      route.set_verb(static_cast<Message::Verb>(context->verb()));
      route.set_path(path);
      describe_payload(route);
      if (context->queue()) route.set_endpoint(context->queue()->name());
      listed.push_back(std::move(route));
    }
    // Adds the verb and path pairs that have a payload but no table entry. These are declared
    // routes and also routes since removed, because remove_route leaves the payload map alone.
    // They are listed without an endpoint.
    for (const auto& [key, prototype] : payloads_) {
      const auto [first, last] = routing_table_.equal_range(key.second);
      const bool routed =
          std::any_of(first, last, [verb = key.first](const auto& e) { return e.second->verb() == verb; });
      if (routed) continue;
      norv::protocol::Routes_Route route;
      route.set_verb(static_cast<Message::Verb>(key.first));
      route.set_path(key.second);
      describe_payload(route);
      listed.push_back(std::move(route));
    }
  }
  // Stable, so handlers of the same verb and path stay in the order they were registered.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    if (a.verb() != b.verb()) return a.verb() < b.verb();
    return a.path() < b.path();
  });
  for (auto& route : listed) *routes.add_route() = std::move(route);
}

void router_impl::watch_request(const std::shared_ptr<request>& r) {
  // Marked before it is added, so that a completion that misses the mark also missed the add.
  if (auto* impl = dynamic_cast<request_impl*>(r.get())) impl->note_watched();
  watchdog_.add_request(r);
}
void router_impl::unwatch_request(const std::shared_ptr<request>& r) { watchdog_.remove_request(r); }

std::size_t router_impl::endpoint_count() const {
  std::shared_lock guard(endpoints_lock_);
  return endpoints_.size();
}

std::size_t router_impl::message_queue_count() const {
  std::shared_lock guard(queues_lock_);
  return message_queues_.size();
}

}  // namespace norv::router
