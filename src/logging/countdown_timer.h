#pragma once
// CountdownTimer: runs a callback once after a number of seconds and tells how many seconds have
// passed since it was (re)started. Used by the user-logging agent to end user logging.
//
// Not locked: its owner serialises Start, Restart, Stop and ElapsedSeconds (the agent calls them
// under its writer lock). The callback runs on the timer's own thread and typically takes that
// same lock. So a countdown whose callback has begun is never waited for from Restart, Stop or
// Start: it is set aside and joined once its callback has returned (or at destruction, which
// the owner runs without its lock). A countdown whose callback has not begun is cancelled first,
// atomically, so its callback can no longer start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/timer/timer.h"

namespace norv::logging {

class CountdownTimer {
 public:
  CountdownTimer(std::function<void()> callback, std::string name);
  ~CountdownTimer();
  CountdownTimer(const CountdownTimer&) = delete;
  CountdownTimer& operator=(const CountdownTimer&) = delete;

  // Starts a countdown of `seconds` unless one is running.
  void Start(std::uint64_t seconds);
  // Replaces a running countdown by a new one of `seconds` starting now. A countdown that has
  // already fired is not replaced: its callback is ending the countdown's purpose.
  void Restart(std::uint64_t seconds);
  void Stop();
  // Whole seconds since the running countdown started; 0 when none runs.
  std::uint64_t ElapsedSeconds();

 private:
  enum Phase : int { Armed, Cancelled, Firing, Done };
  struct Countdown {
    std::unique_ptr<utils::timer::SingleShotTimer> timer;
    std::shared_ptr<std::atomic<int>> phase;
  };

  bool IsRunning() const;
  bool HasFired() const;
  void StartNew(std::uint64_t seconds);
  // Takes the current countdown away: cancels it when its callback has not begun (the worker then
  // ends at once), else sets it aside for later.
  void Retire();
  void JoinFinished();

  std::function<void()> callback_;
  Countdown current_;
  std::vector<Countdown> fired_;
  std::chrono::steady_clock::time_point start_time_;
  std::string name_;
};

}  // namespace norv::logging
