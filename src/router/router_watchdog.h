#pragma once
// norv::router::router_watchdog reports requests that a handler marked open (defer/detach) and
// that stay open too long. Every period (5000 ms) it moves to the other of two generations and
// reports each request of that generation, which was marked at least one full period earlier,
// with an error record; reported requests leave the watchdog. It
// never completes, cancels or re-sends a request.
//
// Owned by the router implementation. add_request and remove_request run on the threads that mark
// and complete requests; on_alarm runs on the timer's thread (tests call it directly).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/timer/timer.h"
#include "router/request.h"

namespace norv::router {

class router_watchdog {
 public:
  static constexpr std::int64_t default_period_ms = 5000;

  explicit router_watchdog(std::int64_t period_ms = default_period_ms);
  ~router_watchdog();
  router_watchdog(const router_watchdog&) = delete;
  router_watchdog& operator=(const router_watchdog&) = delete;

  void add_request(const std::shared_ptr<request>& r);
  void remove_request(const std::shared_ptr<request>& r);
  void on_alarm();
  // Stops the timer (no alarm runs afterwards) and forgets every request.
  void shut_down();

  // The number of requests watched, for tests and diagnostics.
  std::size_t watched_count() const;

 private:
  // Logs each request of a generation that has come due; runs without the lock.
  static void report(const std::set<std::shared_ptr<request>>& expired);

  mutable std::mutex lock_;
  std::array<std::set<std::shared_ptr<request>>, 2> generations_;
  std::int32_t current_ = 0;
  // Last: the timer's thread may call on_alarm as soon as it exists, so everything the alarm
  // touches is constructed before it.
  std::unique_ptr<utils::timer::Periodic> timer_;
};

}  // namespace norv::router
