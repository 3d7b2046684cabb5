#pragma once
// The count behind both reference-counter families: a 32-bit count, a mutex and a condition
// variable. Every change wakes all waiters, which re-test the count. Any thread may call any
// operation; the counter allocates nothing after construction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace utils::threading::detail {

class ZeroWaitCounter {
 public:
  void Increment();
  // Throws std::out_of_range "Attempt to decrement past zero." when the count is 0 (it stays 0).
  void Decrement();
  void WaitForZero();
  // Waits at most `interval_ms` (0 or less only tests); true when the count is 0.
  bool WaitForZeroFor(std::int64_t interval_ms);
  std::uint32_t Count();

 private:
  std::uint32_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// now + interval_ms on the steady clock, saturated at the clock's largest time; an interval of 0
// or less gives now.
std::chrono::steady_clock::time_point DeadlineAfter(std::int64_t interval_ms);

}  // namespace utils::threading::detail
