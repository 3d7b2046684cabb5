/*
 * Reads the boot, monotonic and wall clocks, either from the system or from a virtual clock that
 * moves only when told to. While a virtual_time guard lives, a reading is its base plus one shared
 * offset; sleep_for and advance add to that offset and notify the registered waits. Guards are
 * counted: the first takes the bases, the last returns readings to the system.
 */
#include "standins/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace standins::clock {
namespace {

std::int64_t read_ns(clockid_t id) noexcept {
  timespec now{};
  ::clock_gettime(id, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The virtual clock: the real readings when it was switched on, plus the time moved since.
// `g_on` is stored last when switching on, so a reader that sees it also sees the bases.
std::atomic<bool> g_on{false};
// One offset serves all three clocks, so they move in step.
std::atomic<std::int64_t> g_moved_ns{0};
std::atomic<std::int64_t> g_boot_base{0}, g_monotonic_base{0}, g_real_base{0};

std::mutex g_mutex;  // guards the two below and serializes advance against them
int g_users = 0;
// The conditions are not owned: `waiting` adds its own and takes it out again before it ends.
std::vector<std::condition_variable*> g_waiting;

std::int64_t reading(std::atomic<std::int64_t>& base, clockid_t id) noexcept {
  if (g_on.load(std::memory_order_acquire))
    return base.load(std::memory_order_relaxed) + g_moved_ns.load(std::memory_order_acquire);
  return read_ns(id);
}

void move_forward(std::int64_t ns) {
  // Held while notifying, so that no `waiting` can unregister, and its condition go away, in the
  // middle of the loop.
  std::lock_guard lock(g_mutex);
  // A zero or negative sleep moves nothing, as time must not run backwards, but still wakes the
  // waits.
  if (ns > 0) g_moved_ns.fetch_add(ns, std::memory_order_acq_rel);
  for (auto* condition : g_waiting) condition->notify_all();
}

}  // namespace

std::int64_t boot_time_ns() noexcept { return reading(g_boot_base, CLOCK_BOOTTIME); }
std::int64_t monotonic_ns() noexcept { return reading(g_monotonic_base, CLOCK_MONOTONIC); }
std::int64_t real_time_ns() noexcept { return reading(g_real_base, CLOCK_REALTIME); }

steady::time_point steady::now() noexcept { return time_point(duration(monotonic_ns())); }

bool is_virtual() noexcept { return g_on.load(std::memory_order_acquire); }

void sleep_for(std::chrono::nanoseconds d) noexcept {
  if (g_on.load(std::memory_order_acquire)) {
    move_forward(d.count());
    std::this_thread::yield();  // let the threads a poll waits for run
    return;
  }
  if (d.count() <= 0) {
    std::this_thread::yield();
    return;
  }
  // nanosleep wants the nanoseconds below one second: 1.5 s becomes 1 and 500000000.
  timespec left{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  // An interrupted call writes the remaining time back to `left`, so the retry sleeps only the
  // rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void advance(std::chrono::nanoseconds d) {
  if (!g_on.load(std::memory_order_acquire)) throw std::logic_error("the virtual clock is not on");
  if (d.count() < 0) throw std::invalid_argument("the clock only moves forward");
  move_forward(d.count());
}

virtual_time::virtual_time() {
  std::lock_guard lock(g_mutex);
  // A nested guard leaves bases and offset alone; taking them anew would lose the time already
  // moved.
  if (g_users++ > 0) return;
  g_boot_base.store(read_ns(CLOCK_BOOTTIME), std::memory_order_relaxed);
  g_monotonic_base.store(read_ns(CLOCK_MONOTONIC), std::memory_order_relaxed);
  g_real_base.store(read_ns(CLOCK_REALTIME), std::memory_order_relaxed);
  g_moved_ns.store(0, std::memory_order_relaxed);
  g_on.store(true, std::memory_order_release);
}

virtual_time::~virtual_time() {
  std::lock_guard lock(g_mutex);
  if (--g_users == 0) g_on.store(false, std::memory_order_release);
}

namespace detail {

waiting::waiting(std::condition_variable& condition) : condition_(condition) {
  std::lock_guard lock(g_mutex);
  g_waiting.push_back(&condition_);
}

waiting::~waiting() {
  std::lock_guard lock(g_mutex);
  // Takes out one entry only, since several threads may wait on the same condition and each has
  // registered it.
  for (auto it = g_waiting.begin(); it != g_waiting.end(); ++it)
    if (*it == &condition_) {
      g_waiting.erase(it);
      break;
    }
}

}  // namespace detail
}  // namespace standins::clock
