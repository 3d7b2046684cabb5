/*
 * Gives an endpoint its life cycle, its routes and its children around one message queue, either
 * supplied or made by the router. The queue calls one dispatcher per verb and path, which looks up
 * the handlers in the endpoint's own table and runs them. Signals drive a state machine whose
 * entry actions pass each step on to the children. One lock guards the queue pointer, table,
 * children and machine; request handlers run outside it, whereas life-cycle hooks and synchronous
 * subscribers run inside it.
 */
#include "router/endpoint_base.h"

#include <algorithm>
#include <stdexcept>

#include "foundation_logged/uuid/generate_uuid.h"
#include "logging/log.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "router/subscriber_task.h"

namespace norv::router {

namespace {

using norv::protocol::Message;
using norv::protocol::Result;

// The values index both state_names and states_, so the two lists must keep the same order.
enum state_index { init, starting, started, stopping, stopped };
constexpr const char* state_names[] = {"init", "starting", "started", "stopping", "stopped"};

router& facade_for_queue() {
  auto* instance = router::instance();
  if (!instance)
    throw std::logic_error("An endpoint without a queue needs the router: create the router first.");
  return *instance;
}

std::string new_handler_id() {
  std::string id = norv::util::generate_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace

// queue_supplied_ is set before the body moves the queue away. It later tells the destructor
// whether the router has to remove the queue.
endpoint_base::endpoint_base(std::string name, std::shared_ptr<message_queue> queue)
    : name_(std::move(name)), queue_supplied_(queue != nullptr) {
  if (queue) {
    queue_ = std::move(queue);
  } else {
    auto& facade = facade_for_queue();
    queue_ = facade.create_message_queue(name_);
    queue_maker_ = facade.impl();
  }
  build_life_cycle();
  NORV_LOG_INFO("constructor: endpoint %s (%p) shall be now considered constructed.\n", name_.c_str(),
                static_cast<const void*>(this));
}

endpoint_base::~endpoint_base() {
  // The queue and the children are let go after the lock: what they release may come back here.
  std::shared_ptr<router_impl> maker;  // declared first: it goes last, after the queue
  std::shared_ptr<message_queue> queue;
  // Locals are destroyed in reverse order, so the children go first, then the queue, then the
  // router implementation.
  std::vector<std::shared_ptr<endpoint_interface>> children;
  {
    std::lock_guard guard(lock_);
    queue.swap(queue_);
    children.swap(children_);
    // The router is reached through the weak reference kept when it made the queue, not through
    // the facade: the last reference to an endpoint may go on any thread, also while the owner
    // is destroying the facade.
    if (!queue_supplied_ && queue) {
      // If the router implementation is already gone, the lock yields null and there is nothing to
      // remove the queue from.
      maker = queue_maker_.lock();
      if (maker) maker->remove_message_queue(queue);
    }
    NORV_LOG_INFO("destructor: endpoint %s (%p) shall be considered deleted now.\n", name_.c_str(),
                  static_cast<const void*>(this));
  }
}

// Runs from the constructor, where a virtual hook would not reach a derived class. The state init
// therefore has no entry action. The cycle can repeat: "start" is accepted from init and from
// stopped, but "stop" only from started, so a start must first be confirmed with "started".
void endpoint_base::build_life_cycle() {
  for (const char* state_name : state_names) states_.push_back(machine_.add_state(state_name));
  machine_.set_initial_state(states_[init]);
  machine_.add_transition(states_[init], states_[starting], "start");
  machine_.add_transition(states_[starting], states_[started], "started");
  machine_.add_transition(states_[started], states_[stopping], "stop");
  machine_.add_transition(states_[stopping], states_[stopped], "stopped");
  machine_.add_transition(states_[stopped], states_[starting], "start");

  // Entry actions run inside the signalling call, which holds the endpoint lock.
  states_[starting]->set_on_enter([this] {
    // Children prepare before the endpoint itself, and the queue starts last, when the hooks have
    // returned. The later steps go the other way, endpoint first and then children.
    for (const auto& child : children_) child->on_will_start();
    on_will_start();
    if (queue_) queue_->start();
  });
  states_[started]->set_on_enter([this] {
    on_started();
    for (const auto& child : children_) child->on_started();
  });
  states_[stopping]->set_on_enter([this] {
    on_will_stop();
    for (const auto& child : children_) child->on_will_stop();
  });
  states_[stopped]->set_on_enter([this] {
    on_stopped();
    for (const auto& child : children_) child->on_stopped();
  });
  machine_.start();
}

std::shared_ptr<message_queue> endpoint_base::get_message_queue() const {
  std::lock_guard guard(lock_);
  return queue_;
}

// Routes are not carried over: the tokens in routes_ come from the queue that was in place when
// each path was first registered, so a queue is best exchanged before registration.
void endpoint_base::set_message_queue(std::shared_ptr<message_queue> queue) {
  std::lock_guard guard(lock_);
  queue_.swap(queue);
  // The previous queue (now in `queue`) is released after the lock, as the parameter ends.
}

void endpoint_base::push_request(const std::shared_ptr<request>& r) {
  std::lock_guard guard(lock_);
  // The cast is unchecked, so every queue given to an endpoint must really be a
  // message_queue_impl. Without a queue the request is not passed on and not completed here.
  if (queue_) std::static_pointer_cast<message_queue_impl>(queue_)->push_request(r);
}

bool endpoint_base::signal(const char* event) {
  std::lock_guard guard(lock_);
  return machine_.process_event(event);
}

bool endpoint_base::signal_start() { return signal("start"); }
bool endpoint_base::signal_started() { return signal("started"); }
bool endpoint_base::signal_stop() { return signal("stop"); }
bool endpoint_base::signal_stopped() { return signal("stopped"); }

std::string endpoint_base::state_name() const {
  std::lock_guard guard(lock_);
  const auto current = machine_.current_state();
  return current ? current->name() : std::string();
}

void endpoint_base::register_all_routes() {
  register_routes();
  std::lock_guard guard(lock_);
  for (const auto& child : children_) child->register_routes();
}

// The endpoint's own hook runs before the lock is taken, those of the children under it. Once
// routes_ is cleared, a dispatcher call still under way finds no handler and completes its request
// with UNREACHABLE, and a later registration starts with a new token.
void endpoint_base::unregister_all_routes() {
  unregister_routes();
  std::lock_guard guard(lock_);
  for (const auto& child : children_) child->unregister_routes();
  if (queue_) queue_->unregister_all();
  routes_.clear();
  synchronous_subscribers_.clear();
}

// Registers with the queue once per verb and path; further handlers only join the list. For
// example, two GET handlers on "/a" share one token and only the first answers, while two
// SUBSCRIBE handlers on "/a" both run. The prototype of the second call is not used.
void endpoint_base::register_route(Message::Verb verb, const std::string& path, request_handler handler,
                                   prototype_ptr prototype, std::string* handler_id) {
  std::lock_guard guard(lock_);
  std::shared_ptr<handlers_token_pair> pair;
  if (auto by_verb = routes_.find(verb); by_verb != routes_.end()) {
    if (auto by_path = by_verb->second.find(path); by_path != by_verb->second.end()) pair = by_path->second;
  }
  if (!pair) {
    pair = std::make_shared<handlers_token_pair>();
    request_handler dispatcher;
    if (handler) {
      // The dispatcher captures the verb and path rather than the handler, so handlers added later
      // are found at dispatch time. It holds a plain `this`, so the queue must not call it after
      // the endpoint is gone.
      dispatcher = [this, verb, path](const std::shared_ptr<request>& r) {
        return dispatch_route(verb, path, r);
      };
    }
    pair->token =
        queue_ ? queue_->register_handler(verb, path, std::move(dispatcher), std::move(prototype)) : 0;
  }
  // Token 0 means not registered. The new pair is then not stored, so the next call for this path
  // tries again, and handler_id stays unwritten.
  if (pair->token == 0) return;
  if (handler) {
    // Only the first handler of a verb and path is announced, whichever verb it serves.
    if (pair->handlers.empty()) notify(Message::SUBSCRIBE, path);
    std::string id = new_handler_id();
    if (handler_id) *handler_id = id;
    pair->handlers.push_back({std::move(handler), std::move(id)});
  }
  routes_[verb][path] = pair;
}

void endpoint_base::register_get(const std::string& path, request_handler handler, prototype_ptr prototype) {
  register_route(Message::GET, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_set(const std::string& path, request_handler handler, prototype_ptr prototype) {
  register_route(Message::SET, path, std::move(handler), std::move(prototype));
}

// The empty handler leads to an empty dispatcher: the path gets a token and a table entry, but no
// handler and no announcement.
void endpoint_base::register_broadcast(const std::string& path, prototype_ptr prototype) {
  register_route(Message::BROADCAST, path, request_handler(), std::move(prototype));
}

void endpoint_base::register_remove(const std::string& path, request_handler handler,
                                    prototype_ptr prototype) {
  register_route(Message::REMOVE, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_subscription(const std::string& path, request_handler handler) {
  register_route(Message::SUBSCRIBE, path, std::move(handler), nullptr);
}

void endpoint_base::register_get_set_remove(const std::string& path, const request_handler& handler,
                                            prototype_ptr prototype) {
  // The handler is copied each time; moving it into the first call would leave the other two
  // registrations empty.
  register_route(Message::GET, path, handler, prototype);
  register_route(Message::SET, path, handler, prototype);
  register_route(Message::REMOVE, path, handler, prototype);
}

request::status endpoint_base::dispatch_route(Message::Verb verb, const std::string& path,
                                              const std::shared_ptr<request>& r) {
  // A copy of what runs, so registrations during dispatch do not touch it: every handler of a
  // subscription, only the first one otherwise.
  std::list<handlers_token_pair::entry> handlers;
  request_handler first;
  bool found = false;
  {
    std::lock_guard guard(lock_);
    if (auto by_verb = routes_.find(verb); by_verb != routes_.end()) {
      if (auto by_path = by_verb->second.find(path); by_path != by_verb->second.end() &&
                                                     by_path->second->token != 0 &&
                                                     !by_path->second->handlers.empty()) {
        found = true;
        if (verb == Message::SUBSCRIBE) {
          handlers = by_path->second->handlers;
        } else {
          first = by_path->second->handlers.front().handler;
        }
      }
    }
  }
  // Reached when the route was unregistered between the queue's call and the lookup; the sender
  // still gets an answer.
  if (!found) return r->complete_with_error(Result::UNREACHABLE, std::string());
  // The lock is released by now, so a handler may take its time or register routes without holding
  // up the endpoint.
  if (verb != Message::SUBSCRIBE) return first(r);
  return run_subscribers(r, handlers);
}

// Wraps one message in another: for the path "/a", a SUBSCRIBE message with origin "internal" is
// packed into a BROADCAST to "/subscribe/event". The empty callback means that no response is
// handled. Without a live router the announcement is skipped, and the registration that caused it
// continues.
void endpoint_base::notify(Message::Verb verb, const std::string& path) {
  Message announced;
  announced.set_verb(verb);
  announced.set_path(path);
  announced.set_origin("internal");
  Message announcement;
  announcement.set_verb(Message::BROADCAST);
  announcement.set_path("/subscribe/event");
  announcement.mutable_payload()->PackFrom(announced);
  if (const auto live = router::live_impl()) {
    live->send_message(announcement, response_callback());
  } else {
    NORV_LOG_DEBUG("Skipping send_message: router not available. Path: %s", path.c_str());
  }
}

void endpoint_base::notify_synchronous_event(const Message& event) {
  std::lock_guard guard(lock_);
  const auto subscribers = synchronous_subscribers_.find(event.path());
  if (subscribers == synchronous_subscribers_.end()) {
    NORV_LOG_WARN("no subscribers for event %s\n", event.path().c_str());
    return;
  }
  // Subscribers run in the order they were added, on the caller's thread and under the lock. The
  // loop walks the stored container itself, so a subscriber must not change it.
  for (const auto& subscriber : subscribers->second) subscriber(event);
}

void endpoint_base::add_synchronous_subscriber(const std::string& event_path,
                                               synchronous_subscriber subscriber) {
  std::lock_guard guard(lock_);
  synchronous_subscribers_[event_path].push_back(std::move(subscriber));
}

// A child is not brought up to date: it misses route registration and life-cycle steps that have
// already happened, so add it before those.
void endpoint_base::add_child(std::shared_ptr<endpoint_interface> child) {
  std::lock_guard guard(lock_);
  children_.push_back(std::move(child));
}

bool endpoint_base::heart_beat(std::uint32_t value) {
  std::lock_guard guard(lock_);
  const bool healthy = on_heart_beat(value);
  // Children receive the value too, but their answers do not affect the result, which is this
  // endpoint's own.
  for (const auto& child : children_) child->on_heart_beat(value);
  return healthy;
}

request::status endpoint_base::on_start(const std::shared_ptr<request>& r) { return r->complete(); }
request::status endpoint_base::on_stop(const std::shared_ptr<request>& r) { return r->complete(); }

bool endpoint_base::on_heart_beat(std::uint32_t /*value*/) {
  NORV_LOG_DEBUG("on_heart_beat default: %s\n", name_.c_str());
  return true;
}

void endpoint_base::wait_until_idle() {
  // Waits on a copy of the pointer with the lock released. Requests being handled need that lock
  // in dispatch_route, so waiting while holding it could block for good. The copy also keeps the
  // queue alive meanwhile.
  std::shared_ptr<message_queue> queue = get_message_queue();
  if (queue) queue->wait_until_idle();
}

}  // namespace norv::router
