#pragma once
// ControllerImplAgent: the controller implementation for a long-running process in which the user
// may switch detailed logging on for a limited time (a day by default).
//
// The time spent is saved every save interval in a JSON state file ({"elapsedTime": seconds}),
// so user logging resumes with the time left after a restart; when the time is up the creator's
// callback runs on the countdown's thread (it may call DisableUserLogging). Switching user
// logging off stops both timers, removes the state file and copies the configured extra log
// files into the log folder.
//
// Threads: as ControllerImpl. The save-state timer's thread takes the writer lock for each save;
// the countdown's thread takes no lock of the agent. So no thread waits for either timer's thread
// while it holds the writer lock: the timers are stopped before the lock is taken, and under the
// lock a running save-state timer is never restarted.

#include <cstdint>
#include <functional>

#include "foundation/expected.h"
#include "foundation/timer/timer.h"
#include "logging/controller_impl.h"
#include "logging/countdown_timer.h"

namespace norv::logging {

class ControllerImplAgent : public ControllerImpl {
 public:
  ControllerImplAgent(const Configuration& configuration, std::uint64_t user_logging_seconds,
                      std::uint64_t save_interval_seconds, std::function<void()> user_logging_ended);
  ~ControllerImplAgent() override;

  void DisableUserLogging() override;
  void _GetSavedStateInner() override;
  void _SaveState() override;
  void _StartUserLogging() override;

  // For inspection: seconds spent and left, as the agent counts them.
  std::uint64_t ElapsedSeconds();
  std::uint64_t RemainingSeconds();

 private:
  void _OnSaveStateTimer();
  void _CollectExtraLogs();
  utils::Expected<std::uint64_t> _ReadSavedState();

  CountdownTimer user_log_timer_;
  std::uint64_t remaining_;
  const std::uint64_t total_duration_;
  std::uint64_t elapsed_ = 0;
  const std::uint64_t save_interval_;
  utils::timer::Periodic save_state_timer_;
};

}  // namespace norv::logging
