#include "foundation/timer/timer.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "foundation/concurrent/thread_waiters.h"
#include "foundation/threading/thread_name.h"
#include "foundation/threading/zero_wait_counter.h"

namespace utils::timer {

// One armed period of a timer: the worker thread holds it alive, so a stopped worker can still
// finish its callback after the timer has moved on to a fresh implementation.
class Timer::impl : public std::enable_shared_from_this<Timer::impl> {
 public:
  impl(std::int64_t interval_ms, Callback callback, std::string name, bool single_shot, std::int32_t shots)
      : remaining_shots_(single_shot ? shots : -1),
        single_shot_(single_shot),
        interval_ms_(interval_ms),
        callback_(std::move(callback)),
        name_(std::move(name)) {}

  // A fresh, idle implementation with the same interval, callback, name and setting.
  std::shared_ptr<impl> Successor(std::int32_t shots) {
    std::lock_guard lock(mutex_);
    return std::make_shared<impl>(interval_ms_, callback_, name_, single_shot_, shots);
  }

  std::int32_t AddOwedShot() { return single_shot_ ? ++remaining_shots_ : remaining_shots_.load(); }

  bool IsWorkerThread() {
    std::lock_guard lock(mutex_);
    return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
  }

  // Marks the implementation armed and running; Launch starts its worker.
  void Arm(std::int64_t interval_ms) {
    std::lock_guard lock(mutex_);
    if (interval_ms != 0) interval_ms_ = interval_ms;
    armed_ = true;
    running_ = true;
  }

  void Launch() {
    std::lock_guard lock(mutex_);
    if (!armed_) return;  // stopped before its worker could start
    try {
      worker_ = std::thread([self = shared_from_this()]() mutable {
        // Whoever stops the timer joins this thread, and that may be a worker of any owner (a
        // download's worker stops its progress timer): an end that waits for threads must not
        // run here. What the callback holds goes inside the scope too.
        const norv::concurrent::ThreadWaitedFor waited(norv::concurrent::kAnyOwner);
        self->Run();
        self.reset();
      });
    } catch (...) {
      armed_ = false;
      running_ = false;
      throw;
    }
  }

  // Disarms, cuts the wait short and joins the worker (detaches it when called from it).
  void StopWorker() {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      if (single_shot_) remaining_shots_ = 0;
      worker = std::move(worker_);
    }
    wake_.notify_all();
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  bool Running() const { return running_; }

 private:
  void Run() {
    utils::threading::SetThreadName(name_);
    while (armed_) {
      {
        std::unique_lock lock(mutex_);
        const auto deadline = utils::threading::detail::DeadlineAfter(interval_ms_);
        if (wake_.wait_until(lock, deadline, [this] { return !armed_; })) break;
      }
      if (callback_) callback_(std::chrono::steady_clock::now());
      if (TakeShotAndFinish()) break;
    }
    running_ = false;
  }

  // Counts one firing of a single-shot timer; true when no firing is owed any more.
  bool TakeShotAndFinish() {
    std::int32_t shots = remaining_shots_;
    while (shots > 0) {
      if (remaining_shots_.compare_exchange_weak(shots, shots - 1)) return shots == 1;
    }
    return false;
  }

  std::atomic<bool> running_{false};
  std::atomic<std::int32_t> remaining_shots_;
  const bool single_shot_;
  std::thread worker_;        // guarded by mutex_
  std::int64_t interval_ms_;  // guarded by mutex_
  const Callback callback_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> armed_{false};
};

Timer::Timer(std::int64_t interval_ms, Callback callback, std::string name, bool start, bool single_shot)
    : impl_(std::make_shared<impl>(interval_ms, std::move(callback), std::move(name), single_shot, 0)) {
  if (start) Start(0);
}

Timer::~Timer() {
  std::shared_ptr<impl> current;
  {
    std::lock_guard lock(mutex_);
    current = impl_;
  }
  current->StopWorker();
}

void Timer::Start(std::int64_t interval_ms) {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<impl> previous = impl_;
  const std::int32_t shots = previous->AddOwedShot();
  if (previous->IsWorkerThread()) return;  // the running worker now owes one more firing

  // Put the next implementation in place first and join the previous worker without the
  // timer's mutex: that worker's callback may be calling into this timer right now.
  const std::shared_ptr<impl> next = previous->Successor(shots);
  next->Arm(interval_ms);
  impl_ = next;
  lock.unlock();
  previous->StopWorker();
  lock.lock();
  if (impl_ == next) next->Launch();  // else a later Start or Stop has replaced it meanwhile
}

void Timer::Stop() {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<impl> previous = impl_;
  impl_ = previous->Successor(0);
  lock.unlock();
  previous->StopWorker();
}

bool Timer::IsRunning() {
  std::lock_guard lock(mutex_);
  return impl_->Running();
}

SingleShotTimer::SingleShotTimer(std::int64_t interval_ms, Callback callback, const std::string& name,
                                 bool start)
    : Timer(interval_ms, std::move(callback), "(Single Shot Timer) " + name, start, true) {}

Periodic::Periodic(std::int64_t interval_ms, Callback callback, const std::string& name, bool start)
    : Timer(interval_ms, std::move(callback), "(Periodic Timer) " + name, start, false) {}

}  // namespace utils::timer
