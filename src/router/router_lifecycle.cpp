// The router's start-up and shut-down, and what they do with the held-back messages.

#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "logging/log.h"
#include "router/diagnostic/heart_beat_listener.h"
#include "router/endpoint_base.h"
#include "router/endpoint_lifecycler.h"
#include "router/operation_tracker.h"
#include "router/request_impl.h"
#include "router/router_endpoint.h"
#include "router/router_impl.h"

namespace norv::router {

namespace {

// Without a feature-flag instance the heart beat counts as off.
bool heart_beat_enabled() {
  auto* flags = norv::util::feature_flags::features::instance();
  return flags && flags->is_enabled(norv::util::feature_flags::keys::endpoint_heart_beat_enabled, false);
}

}  // namespace

std::list<std::shared_ptr<endpoint_base>> router_impl::endpoints_snapshot() const {
  std::shared_lock guard(endpoints_lock_);
  return endpoints_;
}

// The router's own endpoint is registered last, so it starts last and, as shut-down releases from
// the back, goes first. The routes of all endpoints in the snapshot are registered before the
// state changes, so routing begins with a full table.
void router_impl::perform_startup() {
  register_endpoint(std::make_shared<router_endpoint>(this));
  const auto endpoints = endpoints_snapshot();

  for (const auto& endpoint : endpoints) {
    NORV_LOG_INFO("calling register_routes() for %s\n", endpoint->name().c_str());
    endpoint->register_all_routes();
  }
  {
    // Active before the endpoints start, so what they send while starting is routed at once. Such
    // messages may overtake the held-back ones, which wait for the replay below.
    std::lock_guard guard(held_back_lock_);
    state_.store(life_state::active);
  }

  auto lifecycler = make_endpoint_lifecycler(nullptr);
  for (const auto& endpoint : endpoints) {
    NORV_LOG_INFO("starting %s\n", endpoint->name().c_str());
    lifecycler->start_endpoint(endpoint);
  }
  NORV_LOG_INFO("waiting for endpoints to finish starting...\n");
  // A timeout does not stop start-up; the replay follows either way.
  lifecycler->wait_for_endpoints_with_timeout(limits_.start.count());
  NORV_LOG_INFO("all endpoints have now started...\n");

  replay_held_back();
  // Read once, after the replay: replayed sends are not tracked, and a tracker created later does
  // not switch tracking on.
  tracking_.store(operation_tracker::instance() != nullptr);

  if (heart_beat_enabled()) {
    norv::diagnostic::set_heart_beat_endpoints_callback([this] {
      std::vector<norv::diagnostic::heart_beat_source_entry> entries;
      std::shared_lock guard(endpoints_lock_);
      for (const auto& endpoint : endpoints_) {
        // Weak, so the listener's copy does not keep an endpoint alive after shut-down.
        std::weak_ptr<norv::diagnostic::heart_beat_source> source = endpoint;
        entries.push_back({endpoint->name(), source, endpoint->flag});
      }
      return entries;
    });
  }
}

// Replays in order of arrival. The lock is released for each message because dispatch may take the
// same mutex, which is not recursive.
void router_impl::replay_held_back() {
  std::unique_lock guard(held_back_lock_);
  while (!held_back_.empty()) {
    auto held = std::move(held_back_.front());
    held_back_.pop_front();
    guard.unlock();
    NORV_LOG_DEBUG("Sending delayed message to >%s<\n", held->path().c_str());
    // A post's future was tied to this very request by dispatch, so the request itself is routed.
    // A send is made anew and passes the state checks again.
    if (held->has_future()) {
      send_request(held);
    } else {
      send_message(*held->message(), held->callback());
    }
    // Let go before the lock: this may be the last reference to the request and its callback.
    held.reset();
    guard.lock();
  }
}

void router_impl::cancel_held_back() {
  std::list<std::shared_ptr<request_impl>> held;
  {
    std::lock_guard guard(held_back_lock_);
    held.swap(held_back_);
  }
  for (const auto& r : held)
    r->complete_with_error(norv::protocol::Result::CANCELLED, "system is shutting down.");
}

// Endpoints are stopped while the router is still active, so their stop code can still send. Only
// then does the state turn to "down", and routes and queues go after that.
void router_impl::perform_shutdown() {
  if (heart_beat_enabled()) norv::diagnostic::clear_heart_beat_endpoints_callback(true);
  const auto endpoints = endpoints_snapshot();

  auto lifecycler = make_endpoint_lifecycler(nullptr);
  for (const auto& endpoint : endpoints) {
    NORV_LOG_INFO("stopping %s\n", endpoint->name().c_str());
    lifecycler->stop_endpoint(endpoint);
  }
  NORV_LOG_INFO("waiting for endpoints to finish stopping...\n");
  const bool all_stopped = lifecycler->wait_for_endpoints_with_timeout(limits_.stop.count());
  NORV_LOG_INFO("all endpoints have now stopped...\n");
  if (!all_stopped) NORV_LOG_WARN("WARNING: Some endpoints did not transition to STOPPED in due time!\n");

  {
    std::lock_guard guard(held_back_lock_);
    state_.store(life_state::down);
  }
  // A router that never started still holds messages back: their senders are answered now.
  cancel_held_back();

  std::list<std::shared_ptr<message_queue>> queues;
  {
    std::unique_lock guard(queues_lock_);
    queues.swap(message_queues_);
  }
  for (const auto& queue : queues) queue->unregister_all();

  // Endpoint code runs without the list's lock, so it may use the router freely meanwhile.
  std::list<std::shared_ptr<endpoint_base>> registered;
  {
    std::unique_lock guard(endpoints_lock_);
    registered.swap(endpoints_);
  }
  // All routes go before the first wait, so no endpoint waited for gets new work through another's
  // routes. Unlike the wait for the stop, this one is given no limit.
  for (const auto& endpoint : registered) endpoint->unregister_all_routes();
  for (const auto& endpoint : registered) endpoint->wait_until_idle();
  tracking_.store(false);
  while (!registered.empty()) {
    NORV_LOG_WARN("Removing endpoint: %s\n", registered.back()->name().c_str());
    registered.pop_back();
  }
}

}  // namespace norv::router
