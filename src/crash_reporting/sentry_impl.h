#pragma once
// norv::crash_reporting::sentry::impl: what the crash-report front end runs once a singleton
// exists. It scrubs personal data from messages, builds breadcrumbs and events as SDK values,
// queues them while the SDK is not initialised, samples events by level, checks the user's
// opt-in and the "sentry_disabled" feature flag, attaches the extra-JSON providers' results,
// and hands each event to the SDK or, when a hook is set, to the hook as JSON text.
//
// Ownership: the impl owns every queued SDK value and releases what it drops; each event it
// builds is handed to the SDK or released. The SDK is started by `initialize_sdk` and closed
// when the impl is destroyed.
//
// Threads: any thread may call the public operations. `_lock` (writer side) is held for a whole
// breadcrumb and around setting an event's extra, sending it and removing the extra again, so
// the extra of one event never reaches another; events are built outside the lock. A send waits
// up to the provider deadline (1 s) for each registered provider.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/threading/rw_lock.h"
#include "crash_reporting/extra_json_provider.h"
#include "crash_reporting/level.h"
#include "crash_reporting/sentry.h"
#include "sentry/sentry.h"

namespace norv::crash_reporting {

class sentry::impl {
 public:
  using hook_t = std::function<void(const std::string& json)>;

  // How a host sets the front end up.
  struct settings {
    std::string backend;  // the crash-report address (DSN); empty: no backend, every event is dropped
    std::string release;  // put on simple events
    double sample_low = 0.0;
    double sample_high = 0.1;
    std::uint64_t max_pending_events = 100;
    bool opted_in = false;
    std::uint32_t random_seed = std::random_device{}();
    hook_t hook;  // when set, events go to it as JSON text instead of to the SDK
    std::chrono::steady_clock::duration provider_deadline = std::chrono::seconds(1);
  };

  explicit impl(settings setup);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void breadcrumb(level_t level, const std::string& category, const std::string& message);
  void exception_event(level_t level, const std::string& module, const std::string& type,
                       const std::string& message, const std::string& extra_name,
                       const nlohmann::json& extra_json);
  void simple_event(level_t level, const std::string& category, const std::string& message,
                    const std::string& extra_name, const nlohmann::json& extra_json);

  // Starts the SDK for the backend and release, then hands it the queued breadcrumbs and passes
  // the queued events, oldest first, through the send gates. Without a backend it does nothing.
  void initialize_sdk();
  void set_opted_in(bool opted_in);
  void add_extra_json_provider(std::string name, extra_json_provider provider);

  // The queued events (as JSON text, oldest first) and the number of queued breadcrumbs.
  std::vector<std::string> pending_events() const;
  std::size_t pending_breadcrumb_count() const;

 private:
  void _breadcrumb(level_t level, const std::string& category, const std::string& message);
  void _send_locked_with_extra(level_t level, sentry_value_t event, const std::string& extra_name,
                               const nlohmann::json& extra_json);
  void _send_event(level_t level, sentry_value_t event);
  // Steps of a send after queueing: sampling, stack, opt-in, initialisation, feature flag, delivery.
  void _deliver(level_t level, sentry_value_t event);
  void _append_extra_json();
  double _sampling_roll(level_t level);
  static sentry_value_t _to_sentry_value(const nlohmann::json& value);
  static std::string _scrub_pii(const std::string& text);

  bool _backend;
  norv::util::rw_lock _lock;
  bool _initialized = false;
  std::deque<std::pair<level_t, sentry_value_t>> _pending_events;
  std::deque<sentry_value_t> _pending_breadcrumbs;
  std::uint64_t _max_pending_events;
  bool _opted_in;
  std::vector<std::pair<std::string, extra_json_provider>> _extra_json_providers;
  std::mt19937 _random;
  double _sample_low;
  double _sample_high;
  hook_t _hook;
  std::string _release;
  std::string _dsn;
  std::chrono::steady_clock::duration _provider_deadline;
};

}  // namespace norv::crash_reporting
