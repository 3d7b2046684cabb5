/*
 * Keeps the count under one mutex and lets waiters sleep on a condition variable until it is zero.
 * Timed waits turn their interval into a fixed deadline first, so repeated wake-ups do not
 * lengthen them.
 */
#include "foundation/threading/zero_wait_counter.h"

#include <stdexcept>

namespace utils::threading::detail {

void ZeroWaitCounter::Increment() {
  std::lock_guard lock(mutex_);
  ++count_;
  changed_.notify_all();
}

void ZeroWaitCounter::Decrement() {
  std::lock_guard lock(mutex_);
  // Tested before the subtraction, because the unsigned count would wrap to its largest value.
  if (count_ == 0) throw std::out_of_range("Attempt to decrement past zero.");
  --count_;
  changed_.notify_all();
}

void ZeroWaitCounter::WaitForZero() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

bool ZeroWaitCounter::WaitForZeroFor(std::int64_t interval_ms) {
  const auto deadline = DeadlineAfter(interval_ms);
  std::unique_lock lock(mutex_);
  // The predicate is tested before any sleep, so a deadline that has already passed still reports
  // the current state.
  return changed_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

std::uint32_t ZeroWaitCounter::Count() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::chrono::steady_clock::time_point DeadlineAfter(std::int64_t interval_ms) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  if (interval_ms <= 0) return now;
  // Comparing with the room left, in milliseconds, avoids an addition that could overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (std::chrono::milliseconds(interval_ms) >= room) return clock::time_point::max();
  return now + std::chrono::milliseconds(interval_ms);
}

}  // namespace utils::threading::detail
