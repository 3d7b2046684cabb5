#pragma once
// Bounded waits for concurrency tests: a test waits for an event, never sleeps for it to happen.
// The limits are generous (a slow sanitizer build on a busy machine still passes); a test only
// reaches one when the code under test is broken.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::seconds kGenerousWait{20};

// Polls `condition` every millisecond until it holds or `limit` passes; returns its last value.
// For states that offer nothing to wait on (a thread that ends, a flag another part clears).
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kGenerousWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A counter that threads raise and tests wait on. Any thread may call any operation.
class EventCount {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True when the count reached `target` within `limit`.
  bool WaitFor(int target, std::chrono::milliseconds limit = kGenerousWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace testing_support
