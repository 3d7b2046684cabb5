/*
 * Compares a stored due time with the system clock on each tick of a timer thread. settings_
 * starts from defaults, is replaced by what set_storage loads, and goes back to the storage
 * through save_locked. Methods ending in _locked expect the caller to hold the writer lock.
 * set_storage should come before start, because the start that creates the thread fixes its tick
 * from the interval known then.
 */
#include "pipeline/core/periodic_update_timer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "pipeline/core/due_timestamp.h"
#include "win/timing.h"

namespace norv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {
// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ULL;
// Bounds how late a due time is noticed: an interval of 86400 wakes every 60 seconds, one of 30
// every 30.
constexpr std::uint32_t kLongestTickSeconds = 60;
}  // namespace

std::int64_t unix_seconds_now() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves, widening first because a 32-bit value cannot be shifted by 32.
  // The result counts 100 ns ticks, so 15,000,000 ticks past the epoch offset give 1 second, the
  // fraction being dropped.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<std::int64_t>((ticks - kUnixEpochInFileTime) / 10000000ULL);
}

periodic_update_timer::periodic_update_timer(std::uint32_t interval_seconds, bool use_stored_interval)
    : use_stored_interval_(use_stored_interval), configured_interval_(interval_seconds) {
  // No storage is set yet, so save_locked writes nothing and the stored file is intact when
  // set_storage loads it.
  WriterLockGuard guard(*this);
  set_defaults_locked();
  save_locked();
}

periodic_update_timer::~periodic_update_timer() {
  // The thread goes first: a tick must not run on members being destroyed.
  if (timer_) timer_->Stop();
}

void periodic_update_timer::set_storage(std::shared_ptr<pipeline_storage> storage) {
  WriterLockGuard guard(*this);
  storage_ = std::move(storage);
  if (!storage_) return;
  settings_ = storage_->get_periodic_check_configuration();
  // Makes both intervals agree. With the flag and 3600 stored, configured_interval_ becomes 3600;
  // otherwise the configured value, say 86400, overwrites the loaded one. That overwrite is in
  // memory only and reaches the file with the next save.
  if (use_stored_interval_ && settings_.interval_in_seconds() != 0)
    configured_interval_ = settings_.interval_in_seconds();
  else
    settings_.set_interval_in_seconds(configured_interval_);
  if (!settings_.next_check_due_date().empty()) {
    settings_.clear_next_check_due_date();
    save_locked();
  }
  NORV_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n",
                 util::protobuf::to_string(settings_, true, true).c_str());
}

void periodic_update_timer::set_callback(callback on_due) {
  WriterLockGuard guard(*this);
  callback_ = std::move(on_due);
}

void periodic_update_timer::start() {
  WriterLockGuard guard(*this);
  start_timer_locked();
}

void periodic_update_timer::stop() {
  // The timer's own mutex orders Start and Stop; the settings lock is not needed to stop, and
  // not holding it lets a tick that is finishing take it.
  utils::timer::Periodic* timer = nullptr;
  {
    ReaderLockGuard guard(*this);
    // The raw pointer stays valid after the guard is released, because start_timer_locked creates
    // timer_ once and nothing replaces it.
    timer = timer_.get();
  }
  if (timer) timer->Stop();
}

bool periodic_update_timer::is_running() {
  ReaderLockGuard guard(*this);
  return timer_ && timer_->IsRunning();
}

updates::PeriodicCheck periodic_update_timer::get_periodic_check() const {
  ReaderLockGuard guard(*this);
  return settings_;
}

bool periodic_update_timer::check_periodically() const {
  ReaderLockGuard guard(*this);
  return settings_.check_periodically();
}

std::uint32_t periodic_update_timer::configured_interval() const {
  ReaderLockGuard guard(*this);
  return configured_interval_;
}

bool periodic_update_timer::is_update_check_due() {
  // A writer lock, because a missing or unreadable due time is rewritten here.
  WriterLockGuard guard(*this);
  if (!settings_.check_periodically()) return false;
  const std::string& text = settings_.next_check_due_timestamp();
  if (text.empty()) {
    save_next_update_check_timestamp_locked();
    return false;
  }
  const due_timestamp_parse due = parse_due_timestamp(text);
  if (!due.ok) {
    // Logged before the save, since `text` refers to the very field the save overwrites.
    NORV_LOG_ERROR("Failed to parse last check value '%s' due to error: %s", text.c_str(), due.error.c_str());
    save_next_update_check_timestamp_locked();
    return false;
  }
  // Strict: a due time of 1000 is not due at 1000 but is at 1001.
  return due.seconds < unix_seconds_now();
}

void periodic_update_timer::save_next_update_check_timestamp() {
  WriterLockGuard guard(*this);
  save_next_update_check_timestamp_locked();
}

void periodic_update_timer::reset_to_defaults() {
  WriterLockGuard guard(*this);
  settings_.Clear();
  set_defaults_locked();
  save_locked();
}

void periodic_update_timer::set_download_automatically(bool download_automatically) {
  WriterLockGuard guard(*this);
  settings_.set_download_automatically(download_automatically);
  save_locked();
}

void periodic_update_timer::set_periodic_check(const updates::PeriodicCheck& periodic_check) {
  WriterLockGuard guard(*this);
  settings_ = periodic_check;
  save_locked();
}

void periodic_update_timer::on_timer_expiry() {
  if (!is_update_check_due()) return;
  callback on_due;
  {
    // The due time moves before the callback, so with a non-zero interval the next tick does not
    // find the same check due again. callback_ is copied so that set_callback can replace it
    // during the call.
    WriterLockGuard guard(*this);
    save_next_update_check_timestamp_locked();
    on_due = callback_;
  }
  // Called with no timer lock held: the callback may reach the pipeline, whose lock a thread
  // stopping or reconfiguring this timer may hold.
  if (on_due) {
    NORV_LOG_INFO("Update Due : Checking for Updates");
    on_due();
  }
}

void periodic_update_timer::start_timer_locked() {
  if (!settings_.check_periodically()) return;
  if (timer_) {
    // Reuses the existing timer, so the tick is not computed again even if the interval has
    // changed since.
    timer_->Start(0);
    return;
  }
  const std::uint32_t tick = std::min(configured_interval_, kLongestTickSeconds);
  NORV_LOG_INFO("_start_timer : Starting a periodic timer that expires every %d seconds",
                static_cast<int>(tick));
  timer_ = std::make_unique<utils::timer::Periodic>(
      static_cast<std::int64_t>(tick) * 1000, [this](auto) { on_timer_expiry(); }, "Update Check", true);
}

void periodic_update_timer::save_next_update_check_timestamp_locked() {
  // Uses the interval in settings_, which set_periodic_check may have changed, not
  // configured_interval_. With 86400, a save at 1000 gives "87400".
  const std::int64_t due = unix_seconds_now() + static_cast<std::int64_t>(settings_.interval_in_seconds());
  settings_.set_next_check_due_timestamp(std::to_string(due));
  NORV_LOG_INFO("NextUpdateCheckDueTimestamp set to : '%s'", settings_.next_check_due_timestamp().c_str());
  save_locked();
}

void periodic_update_timer::save_locked() {
  if (storage_) storage_->set_periodic_check_configuration(settings_);
}

void periodic_update_timer::set_defaults_locked() {
  settings_.set_check_periodically(true);
  settings_.set_download_automatically(true);
  settings_.set_interval_in_seconds(configured_interval_);
  settings_.clear_next_check_due_date();
  settings_.clear_next_check_due_timestamp();
}

}  // namespace norv::pipeline
