/*
 * Turns reports into SDK values and decides whether each one leaves the process. Events are
 * scrubbed and built first and then take `_lock`; under it `_send_event` collects the provider
 * extras and queues the event while the SDK is down, and `_deliver` applies the gates. Whichever
 * step holds an event owns its reference and must pass it on or release it. The sending helpers
 * touch the queues, the random engine and the SDK's global scope, so their callers must hold the
 * lock. `initialize_sdk` replays the queues through the same `_deliver`.
 */
#include "crash_reporting/sentry_impl.h"

#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "crash_reporting/scrub_pii.h"
#include "crash_reporting/sentry_value_conversion.h"
#include "logging/log.h"

namespace norv::crash_reporting {
namespace {

// The sampling threshold is the single-precision 0.1, widened.
constexpr double kSampleThreshold = static_cast<double>(0.1f);

// The SDK allocates the text, so it goes back through sentry_free once copied. The value keeps its
// reference, which the caller still has to release.
std::string to_json_text(sentry_value_t value) {
  char* text = sentry_value_to_json(value);
  std::string result = text ? text : "";
  sentry_free(text);
  return result;
}

bool sentry_disabled_by_flag() {
  auto* flags = norv::util::feature_flags::features::instance();
  return flags && flags->is_enabled(norv::util::feature_flags::keys::sentry_disabled, false);
}

}  // namespace

// Members are initialised in the order the class declares them, so `_backend` reads
// `setup.backend` before `_dsn` moves it away. Declaring `_dsn` first would test a moved-from
// string.
sentry::impl::impl(settings setup)
    : _backend(!setup.backend.empty()),
      _max_pending_events(setup.max_pending_events),
      _opted_in(setup.opted_in),
      _random(setup.random_seed),
      _sample_low(setup.sample_low),
      _sample_high(setup.sample_high),
      _hook(std::move(setup.hook)),
      _release(std::move(setup.release)),
      _dsn(std::move(setup.backend)),
      _provider_deadline(setup.provider_deadline) {}

// The queues still hold references if the SDK never started. No lock is taken, so other threads
// must have finished their calls by now.
sentry::impl::~impl() {
  for (auto& [level, event] : _pending_events) sentry_value_decref(event);
  for (auto breadcrumb : _pending_breadcrumbs) sentry_value_decref(breadcrumb);
  if (_initialized) sentry_close();
}

std::string sentry::impl::_scrub_pii(const std::string& text) { return scrub_pii(text); }

sentry_value_t sentry::impl::_to_sentry_value(const nlohmann::json& value) { return to_sentry_value(value); }

void sentry::impl::breadcrumb(level_t level, const std::string& category, const std::string& message) {
  norv::util::writer_lock_guard guard(_lock);
  _breadcrumb(level, category, message);
}

void sentry::impl::_breadcrumb(level_t level, const std::string& category, const std::string& message) {
  const std::string scrubbed = _scrub_pii(message);
  NORV_LOG_INFO("Registering new breadcrumb (%d - %s): %s\n", static_cast<int>(level), category.c_str(),
                scrubbed.c_str());
  auto crumb = sentry_value_new_breadcrumb("default", scrubbed.c_str());
  sentry_value_set_by_key(crumb, "category", sentry_value_new_string(category.c_str()));
  sentry_value_set_by_key(crumb, "level", sentry_value_new_string(level_name(level)));
  // The text is made before the value is passed on, because sentry_add_breadcrumb takes over the
  // reference.
  if (_hook) _hook(to_json_text(crumb));
  if (_initialized) {
    sentry_add_breadcrumb(crumb);
    NORV_LOG_INFO("Breadcrumb added\n");
  } else {
    _pending_breadcrumbs.push_back(crumb);
    NORV_LOG_INFO("Breadcrumb pushed to queue (%d)\n", static_cast<int>(_pending_breadcrumbs.size()));
  }
}

// `level` steers sampling and the log line but is not written into the event. Storing a value
// under a key hands its reference to the parent, so releasing the event also releases the
// exception.
void sentry::impl::exception_event(level_t level, const std::string& module, const std::string& type,
                                   const std::string& message, const std::string& extra_name,
                                   const nlohmann::json& extra_json) {
  const std::string scrubbed = _scrub_pii(message);
  auto exception = sentry_value_new_object();
  sentry_value_set_by_key(exception, "type", sentry_value_new_string(type.c_str()));
  sentry_value_set_by_key(exception, "value", sentry_value_new_string(scrubbed.c_str()));
  sentry_value_set_by_key(exception, "module", sentry_value_new_string(module.c_str()));
  auto event = sentry_value_new_event();
  sentry_value_set_by_key(event, "exception", exception);
  NORV_LOG_INFO("Sentry exception event %s %s - %s\n", level_name(level), type.c_str(), scrubbed.c_str());
  _send_locked_with_extra(level, event, extra_name, extra_json);
}

void sentry::impl::simple_event(level_t level, const std::string& category, const std::string& message,
                                const std::string& extra_name, const nlohmann::json& extra_json) {
  const std::string scrubbed = _scrub_pii(message);
  auto event = sentry_value_new_message_event(static_cast<sentry_level_t>(level), "sentry_singleton",
                                              scrubbed.c_str());
  sentry_value_set_by_key(event, "transaction", sentry_value_new_string(category.c_str()));
  sentry_value_set_by_key(event, "release", sentry_value_new_string(_release.c_str()));
  NORV_LOG_INFO("Sentry simple event %s %s - %s\n", level_name(level), category.c_str(), scrubbed.c_str());
  _send_locked_with_extra(level, event, extra_name, extra_json);
}

void sentry::impl::_send_locked_with_extra(level_t level, sentry_value_t event, const std::string& extra_name,
                                           const nlohmann::json& extra_json) {
  norv::util::writer_lock_guard guard(_lock);
  const bool with_extra = !extra_name.empty() && !extra_json.is_null();
  // Extras live in the SDK's global scope, which it merges into an event at capture; they are not
  // part of the event value itself.
  if (with_extra) sentry_set_extra(extra_name.c_str(), _to_sentry_value(extra_json));
  _send_event(level, event);
  if (with_extra) sentry_remove_extra(extra_name.c_str());
}

void sentry::impl::_send_event(level_t level, sentry_value_t event) {
  if (!_backend) {
    sentry_value_decref(event);
    return;
  }
  _append_extra_json();
  if (!_initialized) {
    _pending_events.emplace_back(level, event);
    // The new event goes in before the oldest goes out: with a limit of 2, events 1, 2 and 3 leave
    // 2 and 3. With a limit of 0 the new event is released at once.
    if (_pending_events.size() > _max_pending_events) {
      sentry_value_decref(_pending_events.front().second);
      _pending_events.pop_front();
    }
    return;
  }
  _deliver(level, event);
}

double sentry::impl::_sampling_roll(level_t level) {
  const auto draw = [this] {
    const double u = std::generate_canonical<double, 53>(_random);
    return _sample_low + (_sample_high - _sample_low) * u;
  };
  switch (level) {
    case info:
      return draw() * 10;
    case warning:
    case error:
      return draw();
    default:
      return 1.0;  // debug and unknown levels: no draw, never sent
  }
}

void sentry::impl::_deliver(level_t level, sentry_value_t event) {
  // Fatal events skip the roll, so they are not sampled out and use up no random draw.
  if (level != fatal) {
    const double roll = _sampling_roll(level);
    if (roll > kSampleThreshold) {
      NORV_LOG_INFO("Sentry roll %.3f > %.3f - not sending.\n", roll, kSampleThreshold);
      sentry_value_decref(event);
      return;
    }
  }
  // A null address list makes the SDK record the calling thread's stack. Sampled-out events have
  // already returned and do not pay for that.
  sentry_event_value_add_stacktrace(event, nullptr, 0);
  if (!_opted_in) {
    NORV_LOG_INFO("Sentry not opted in, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  if (!_initialized) {
    NORV_LOG_WARN("Sentry not initialized, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  if (sentry_disabled_by_flag()) {
    NORV_LOG_INFO("Sentry disabled through feature flag, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  // sentry_capture_event takes over the reference, whereas the hook only sees text, so the hook
  // path has to release the event.
  if (!_hook) {
    sentry_capture_event(event);
    return;
  }
  _hook(to_json_text(event));
  sentry_value_decref(event);
}

void sentry::impl::_append_extra_json() {
  for (const auto& [name, provider] : _extra_json_providers) {
    // This blocks with `_lock` held, one provider after another: three stuck providers hold up
    // other reports for three deadlines.
    const nlohmann::json value = run_extra_json_provider(provider, _provider_deadline).get();
    sentry_set_extra(name.c_str(), _to_sentry_value(value));
    if (_hook) _hook(compact_json(value));
  }
}

void sentry::impl::initialize_sdk() {
  if (!_backend) return;
  norv::util::writer_lock_guard guard(_lock);
  if (_initialized) return;
  auto* options = sentry_options_new();
  sentry_options_set_dsn(options, _dsn.c_str());
  sentry_options_set_release(options, _release.c_str());
  // On failure `_initialized` stays false and both queues stay untouched, so a later call can try
  // again.
  if (sentry_init(options) != 0) return;
  _initialized = true;
  // Breadcrumbs go in first so that the queued events delivered below carry them.
  for (auto crumb : _pending_breadcrumbs) sentry_add_breadcrumb(crumb);
  _pending_breadcrumbs.clear();
  auto queued = std::move(_pending_events);
  // A moved-from deque has unspecified content. Clearing it makes sure the destructor does not
  // release the same references again.
  _pending_events.clear();
  for (auto& [level, event] : queued) _deliver(level, event);
}

void sentry::impl::set_opted_in(bool opted_in) {
  norv::util::writer_lock_guard guard(_lock);
  _opted_in = opted_in;
}

void sentry::impl::add_extra_json_provider(std::string name, extra_json_provider provider) {
  norv::util::writer_lock_guard guard(_lock);
  _extra_json_providers.emplace_back(std::move(name), std::move(provider));
}

std::vector<std::string> sentry::impl::pending_events() const {
  norv::util::writer_lock_guard guard(_lock);
  std::vector<std::string> texts;
  for (const auto& [level, event] : _pending_events) texts.push_back(to_json_text(event));
  return texts;
}

std::size_t sentry::impl::pending_breadcrumb_count() const {
  norv::util::writer_lock_guard guard(_lock);
  return _pending_breadcrumbs.size();
}

}  // namespace norv::crash_reporting
