/*
 * Runs a callback once on its own thread after a delay. The worker and a halting thread settle
 * under the implementation's mutex who comes first: either the worker marks itself firing, or it
 * finds itself disarmed and returns. The worker shares ownership of its implementation, so a
 * detached one can outlive the timer.
 */
#include "foundation/concurrent/timer.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "foundation/threading/zero_wait_counter.h"

namespace norv::concurrent {

class Timer::TimerImpl : public std::enable_shared_from_this<Timer::TimerImpl> {
 public:
  explicit TimerImpl(std::function<void()> callback) : callback_(std::move(callback)) {}

  std::function<void()> callback() {
    std::lock_guard lock(mutex_);
    return callback_;
  }
  void setCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }

  bool hasWorker() {
    std::lock_guard lock(mutex_);
    return worker_.joinable();
  }

  void launch(std::int64_t delay_ms) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    worker_ = std::thread([self = shared_from_this(), delay_ms] { self->run(delay_ms); });
  }

  // Disarms and wakes the worker; joins it unless it is the calling thread or has begun its
  // callback (then it is detached and ends by itself).
  void halt() {
    std::thread worker;
    bool firing = false;
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      firing = firing_;
      worker = std::move(worker_);
    }
    wake_.notify_all();
    if (!worker.joinable()) return;
    if (firing || worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      // Joined with mutex_ released, because the waking worker must retake it to see armed_ false;
      // it then returns without running the callback.
      worker.join();
    }
  }

 private:
  void run(std::int64_t delay_ms) {
    std::function<void()> callback;
    {
      std::unique_lock lock(mutex_);
      const auto deadline = utils::threading::detail::DeadlineAfter(delay_ms);
      // A spurious wakeup finds armed_ still true and waits on until the deadline.
      wake_.wait_until(lock, deadline, [this] { return !armed_; });
      if (!armed_) return;
      firing_ = true;
      // Copied only at the deadline, so a callback set during the delay is the one that runs; the
      // call itself happens unlocked.
      callback = callback_;
    }
    if (callback) callback();
  }

  std::function<void()> callback_;  // guarded by mutex_
  std::thread worker_;              // guarded by mutex_
  bool firing_ = false;             // guarded by mutex_
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

Timer::Timer() : impl_(std::make_shared<TimerImpl>(nullptr)) {}

Timer::~Timer() {
  std::lock_guard lock(mutex_);
  impl_->halt();
}

void Timer::setCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  impl_->setCallback(std::move(callback));
}

void Timer::start(std::int64_t delay_ms) {
  std::lock_guard lock(mutex_);
  // A fired worker stays joinable until halted, so start, fire, start throws, while start, fire,
  // stop, start works.
  if (impl_->hasWorker()) throw std::runtime_error("Timer already started");
  impl_->launch(delay_ms);
}

void Timer::stop() {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<TimerImpl> previous = impl_;
  // The callback carries over, so a restart needs no new setCallback.
  impl_ = std::make_shared<TimerImpl>(previous->callback());
  previous->halt();
}

}  // namespace norv::concurrent
