#pragma once
// CountdownTimer: runs a callback once after a number of seconds and tells how many seconds have
// passed since it was (re)started. Used by the user-logging agent to end user logging.
//
// Not locked: its owner serialises Start, Restart, Stop and ElapsedSeconds (the agent calls them
// under its writer lock). The callback runs on the timer's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/timer/timer.h"

namespace norv::logging {

class CountdownTimer {
 public:
  CountdownTimer(std::function<void()> callback, std::string name);

  // Starts a countdown of `seconds` unless one is running.
  void Start(std::uint64_t seconds);
  // Replaces a running countdown by a new one of `seconds` starting now.
  void Restart(std::uint64_t seconds);
  void Stop();
  // Whole seconds since the running countdown started; 0 when none runs.
  std::uint64_t ElapsedSeconds();

 private:
  bool IsRunning() const { return timer_ && timer_->IsRunning(); }
  void StartNew(std::uint64_t seconds);

  std::function<void()> callback_;
  std::unique_ptr<utils::timer::SingleShotTimer> timer_;
  std::chrono::steady_clock::time_point start_time_;
  std::string name_;
};

}  // namespace norv::logging
