#pragma once
// periodic_update_timer: decides when the pipeline runs a scheduled update check. It keeps the
// periodic-check settings (saved in the storage's periodic-check file on every change), runs a
// thread that wakes every min(interval, 60) seconds, and on a wake whose due time has passed
// records the next due time and calls the pipeline back.
//
// Ownership and threads: owned by the pipeline core, which calls every operation but
// on_timer_expiry while holding its own writer lock; the timer takes its own lock inside. The
// timer thread runs on_timer_expiry, which calls the callback with no timer lock held, so the
// callback may wait for the pipeline's lock without blocking a stop: still, the pipeline's
// callback only posts the check elsewhere, because stop joins the timer thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/threading/rw_lock.h"
#include "foundation/timer/timer.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::pipeline {

class periodic_update_timer : public utils::threading::RWLock {
 public:
  using callback = std::function<void()>;

  // `interval_seconds`: the configured time between checks. With `use_stored_interval` a
  // non-zero interval read from the storage replaces it.
  periodic_update_timer(std::uint32_t interval_seconds, bool use_stored_interval);
  ~periodic_update_timer() override;

  // Loads the stored settings (an empty pointer only forgets the storage); see the .cpp.
  void set_storage(std::shared_ptr<pipeline_storage> storage);
  void set_callback(callback on_due);

  // Starts the timer thread when checks are on (a running one is re-armed); stop halts it.
  void start();
  void stop();
  // Whether the thread is armed (for tests and diagnostics).
  bool is_running();

  updates::PeriodicCheck get_periodic_check() const;
  bool check_periodically() const;
  // The configured interval, as the timer uses it for resets.
  std::uint32_t configured_interval() const;

  // Whether the due time has passed. An empty or unreadable due time is replaced by now +
  // interval (saved) and is not due.
  bool is_update_check_due();
  // Due time = now + interval, saved.
  void save_next_update_check_timestamp();
  // Both flags on, the configured interval, no due time; saved.
  void reset_to_defaults();
  void set_download_automatically(bool download_automatically);
  // Replaces the settings whole; the configured interval and the running thread stay.
  void set_periodic_check(const updates::PeriodicCheck& periodic_check);

  // One tick: when the check is due, the next due time is saved first, then the callback runs
  // (outside the timer's lock).
  void on_timer_expiry();

 private:
  void start_timer_locked();
  void save_next_update_check_timestamp_locked();
  void save_locked();
  void set_defaults_locked();

  bool use_stored_interval_;
  std::uint32_t configured_interval_;
  std::unique_ptr<utils::timer::Periodic> timer_;
  updates::PeriodicCheck settings_;
  std::shared_ptr<pipeline_storage> storage_;
  callback callback_;
};

// Whole seconds since 1970-01-01 UTC of the platform's system clock (virtual in tests).
std::int64_t unix_seconds_now();

}  // namespace norv::pipeline
