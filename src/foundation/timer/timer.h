#pragma once
// A callback run on a thread of its own after an interval, once (single shot) or repeatedly.
//
// Each Start launches one worker thread, named after the timer, that waits the interval and then
// calls the callback with the steady-clock time of the call, without any timer lock held; so the
// callback may call Start, Stop and IsRunning of its own timer. A repeating timer's period is the
// interval plus the callback's running time. A single-shot timer owes one firing per Start.
// Since any thread that stops the timer joins its worker, the worker counts as waited for by
// every owner's end (norv::concurrent::ThreadWaitedFor): an owner whose end waits for threads
// and whose last reference goes in a callback ends elsewhere.
//
// Threads: Start, Stop and IsRunning may be called from any thread, the callback included; they
// are ordered by the timer's mutex, which is never held while a previous worker is joined. The
// destructor must not race with other calls on the same timer. Callbacks must not throw.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace utils::timer {

class Timer {
 public:
  using Callback = std::function<void(std::chrono::steady_clock::time_point)>;

  // `interval_ms`: the wait before each firing (0 or less fires at once). With `start` set the
  // timer is armed at once, as Start(0) does.
  Timer(std::int64_t interval_ms, Callback callback, std::string name, bool start, bool single_shot);
  virtual ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms or re-arms the timer: the wait starts again from this call. A non-zero `interval_ms`
  // replaces the interval from now on. From inside the callback it only adds one owed firing
  // to a single-shot timer. Throws std::system_error when no thread can be created.
  void Start(std::int64_t interval_ms = 0);
  // Disarms the timer and waits for its worker (from inside the callback: lets it end on
  // return). The timer is at once ready for a new Start.
  void Stop();
  // True while a worker is armed or firing.
  bool IsRunning();

  class impl;

 private:
  std::shared_ptr<impl> impl_;
  std::mutex mutex_;
};

// A timer that fires once per Start; its thread is named "(Single Shot Timer) <name>".
class SingleShotTimer : public Timer {
 public:
  SingleShotTimer(std::int64_t interval_ms, Callback callback, const std::string& name, bool start);
};

// A repeating timer; its thread is named "(Periodic Timer) <name>".
class Periodic : public Timer {
 public:
  Periodic(std::int64_t interval_ms, Callback callback, const std::string& name, bool start);
};

}  // namespace utils::timer
