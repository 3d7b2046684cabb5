#include "router/future_result_impl.h"

#include <chrono>

#include "logging/log.h"

namespace norv::router {

std::shared_ptr<request> future_result_impl::get() {
  std::unique_lock lock(mutex_);
  result_set_.wait(lock, [this] { return result_ != nullptr; });
  return result_;
}

bool future_result_impl::wait_for(std::int64_t milliseconds) {
  std::unique_lock lock(mutex_);
  if (milliseconds <= 0) return result_ != nullptr;
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  const auto has_result = [this] { return result_ != nullptr; };
  if (milliseconds >= room.count()) {  // the deadline saturates at the clock's end: no time-out
    result_set_.wait(lock, has_result);
    return true;
  }
  return result_set_.wait_until(lock, now + std::chrono::milliseconds(milliseconds), has_result);
}

bool future_result_impl::is_ready() { return wait_for(0); }

void future_result_impl::set_result(const std::shared_ptr<request>& completed) {
  {
    std::lock_guard lock(mutex_);
    if (result_) {
      NORV_LOG_WARN(
          "trying to set result to a future_result twice - are you trying to get results from "
          "BROADCASTs?\n");
      return;
    }
    result_ = completed;
  }
  // Woken after the mutex is released, so that a waiter does not wake only to wait for it. The
  // completing side holds a reference to this future, which keeps it alive until here.
  result_set_.notify_all();
}

void future_result_impl::keep_request(const std::shared_ptr<request>& held) {
  std::lock_guard lock(mutex_);
  held_requests_.push_back(held);
}

}  // namespace norv::router
