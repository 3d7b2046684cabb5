#pragma once
// The stand-in platform's clock: what win/timing.h (GetTickCount64, QueryUnbiasedInterruptTime,
// GetSystemTimeAsFileTime, Sleep) reads, over the real clocks or over a virtual clock for tests.
//
// Under use_virtual() the clock stands still until something moves it: Sleep (and sleep_for)
// moves it forward by the time asked for and returns at once, and advance(d) moves it for a
// test. A poll of thirty Sleep(1000) calls then ends in microseconds, and the tick counts and
// the system time it reads show 30 s passing. All three readings move together. Virtual time is
// not tied to the progress of other threads: a poll that waits for another thread's work can run
// out of virtual time before that work is done, so use it where the test decides when the
// condition holds (or where running out is the case under test).
//
// Which waits follow the virtual clock: the stand-in Sleep, and waits written against this
// header (sleep_for, sleep_unless, wait_until). Everything else stays real: std::chrono and std::this_thread
// waits, condition-variable timeouts, the foundation's timers, executors and queues, socket and
// pipe timeouts.
//
// Threads: any thread may call any function. use_virtual() is process-wide: take it on the test's
// main thread before the code under test starts, and keep it until that code is done.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace standins::clock {

// A steady clock over CLOCK_MONOTONIC, or over the virtual clock while it is on.
struct steady {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<steady>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// The raw readings behind win/timing.h, in nanoseconds: since boot with sleep (CLOCK_BOOTTIME),
// since boot without it (CLOCK_MONOTONIC), and since 1970 (CLOCK_REALTIME).
std::int64_t boot_time_ns() noexcept;
std::int64_t monotonic_ns() noexcept;
std::int64_t real_time_ns() noexcept;

// Sleeps for `d`; under the virtual clock moves it forward by `d` and returns at once.
void sleep_for(std::chrono::nanoseconds d) noexcept;

// Keeps the virtual clock on while it lives; the real clocks are read again after the last one
// ends. The virtual clock starts at the real readings of the moment it was switched on.
class [[nodiscard]] virtual_time {
 public:
  virtual_time();
  ~virtual_time();
  virtual_time(const virtual_time&) = delete;
  virtual_time& operator=(const virtual_time&) = delete;
};

inline virtual_time use_virtual() { return {}; }

// Whether the virtual clock is on.
bool is_virtual() noexcept;

// Moves the virtual clock forward by `d` and wakes the waits of wait_until, so those whose
// deadline passed end. Throws std::logic_error when the virtual clock is off.
void advance(std::chrono::nanoseconds d);

namespace detail {
// Keeps `condition` known to advance() while a wait_until runs, so that advance() wakes it.
class waiting {
 public:
  explicit waiting(std::condition_variable& condition);
  ~waiting();
  waiting(const waiting&) = delete;
  waiting& operator=(const waiting&) = delete;

 private:
  std::condition_variable& condition_;
};
}  // namespace detail

// Waits on `condition` (its notifier holds `lock`'s mutex) until `ready()` holds or the clock
// reaches `deadline`; returns ready(). Under the virtual clock the deadline passes only when
// advance() or a Sleep moves the clock there, whatever the real time.
template <typename Ready>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                steady::time_point deadline, Ready ready) {
  if (!is_virtual()) {
    const auto real_deadline = std::chrono::steady_clock::now() + (deadline - steady::now());
    return condition.wait_until(lock, real_deadline, ready);
  }
  detail::waiting registered(condition);
  while (!ready()) {
    if (steady::now() >= deadline) return ready();
    // advance() notifies without our mutex, so a wake-up may come between the check and the
    // wait: a short real slice bounds what such a lost wake-up costs.
    condition.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

// Sleeps for `d` unless `ready()` holds first; returns ready(). Whoever makes ready() hold ends
// the sleep at once: it takes `lock`'s mutex after the change (or changes under it), then
// notifies `condition`. Under the virtual clock it is a Sleep: unless ready() holds
// already, it moves the clock forward by `d` and returns at once, as sleep_for does.
template <typename Ready>
bool sleep_unless(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::nanoseconds d, Ready ready) {
  if (ready()) return true;
  if (!is_virtual()) return condition.wait_for(lock, d, ready);
  lock.unlock();
  sleep_for(d);
  lock.lock();
  return ready();
}

}  // namespace standins::clock
