#include "router/router_watchdog.h"

#include <exception>

#include "crash_reporting/sentry.h"
#include "logging/log.h"

namespace norv::router {

router_watchdog::router_watchdog(std::int64_t period_ms)
    : timer_(std::make_unique<utils::timer::Periodic>(
          period_ms, [this](std::chrono::steady_clock::time_point) { on_alarm(); }, "Router watchdog timer",
          true)) {}

router_watchdog::~router_watchdog() { shut_down(); }

void router_watchdog::add_request(const std::shared_ptr<request>& r) {
  std::lock_guard guard(lock_);
  generations_[current_].insert(r);
}

void router_watchdog::remove_request(const std::shared_ptr<request>& r) {
  std::lock_guard guard(lock_);
  generations_[0].erase(r);
  generations_[1].erase(r);
}

void router_watchdog::on_alarm() {
  // The watchdog may hold the last references to the requests it reports: they are released
  // after the lock, since what they own may come back here (a completion unwatches its request).
  std::set<std::shared_ptr<request>> expired;
  try {
    {
      std::lock_guard guard(lock_);
      current_ = (current_ + 1) % 2;
      expired.swap(generations_[current_]);
    }
    report(expired);
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("%s\n", e.what());
  } catch (...) {
    NORV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
}

void router_watchdog::report(const std::set<std::shared_ptr<request>>& expired) {
  for (const auto& r : expired) {
    const std::string description = r->describe();
    NORV_LOG_ERROR("Request %s has not completed in a looooong time!\n", description.c_str());
    norv::crash_reporting::sentry::breadcrumb(norv::crash_reporting::warning, "router_watchdog",
                                              "Request %s has not completed in a long time", description.c_str());
  }
}

void router_watchdog::shut_down() {
  // Destroy the timer outside the lock: its destructor waits for a running alarm, which takes it.
  std::unique_ptr<utils::timer::Periodic> timer = std::move(timer_);
  timer.reset();
  std::array<std::set<std::shared_ptr<request>>, 2> forgotten;  // released after the lock, as above
  std::lock_guard guard(lock_);
  forgotten.swap(generations_);
}

std::size_t router_watchdog::watched_count() const {
  std::lock_guard guard(lock_);
  return generations_[0].size() + generations_[1].size();
}

}  // namespace norv::router
