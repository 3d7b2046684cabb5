#pragma once
// The one-shot timer of the dispatch queues: start(delay) runs the callback once on a thread of
// its own after the delay, unless stop() comes first.
//
// A timer starts once per implementation: start() again without stop() throws. stop() puts a
// fresh implementation in place at once, so the timer can be started again right away, even from
// inside its own callback (the dispatch queue's due-job step does that). stop() never waits for a
// worker that has begun its callback, since the caller may hold a lock that callback needs; such
// a worker keeps its implementation alive and ends by itself when the callback returns.
//
// Threads: all operations may be called from any thread, the callback included; they are ordered
// by the timer's mutex, which the callback never runs under.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace norv::concurrent {

class Timer {
 public:
  Timer();
  // Stops the worker as stop() does.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void setCallback(std::function<void()> callback);
  // Throws std::runtime_error "Timer already started" when this implementation has had a worker
  // (also one that has fired); std::system_error when no thread can be created.
  void start(std::int64_t delay_ms);
  void stop();

  class TimerImpl;

 private:
  std::shared_ptr<TimerImpl> impl_;
  std::mutex mutex_;
};

}  // namespace norv::concurrent
