#pragma once
// The life of a download job: it runs only from Idle, and an abort from another thread is seen
// by the transfer loops.
//
//   Idle -> Running | Aborted;  Running -> Idle | Aborting;  Aborting -> Aborting | Aborted;
//   Aborted -> Aborted. Anything else is refused.
//
// Threads: every operation may be called from any thread; transitions are serialised by the
// machine's mutex and the callback runs outside it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>

namespace norv::downloader {

enum class JobState : std::int32_t { Idle = 0, Running = 1, Aborting = 2, Aborted = 3 };

class JobStateMachine {
 public:
  using StateChanged = std::function<void(JobState)>;

  explicit JobStateMachine(StateChanged callback = {});
  JobStateMachine(const JobStateMachine&) = delete;
  JobStateMachine& operator=(const JobStateMachine&) = delete;

  // Each returns whether its transition was valid and applied.
  bool start();   // -> Running
  bool finish();  // Aborting -> Aborted, anything else -> Idle
  bool abort();   // Idle -> Aborted, Aborted stays, anything else -> Aborting

  bool isInState(std::initializer_list<JobState> states) const;
  JobState state() const;

  static bool isValidTransition(JobState from, JobState to);

 private:
  bool applyTransition(const std::function<std::optional<JobState>(JobState)>& next);
  bool setJobState(JobState next);  // under mutex_
  void notifyStateChanged(JobState state);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  JobState state_ = JobState::Idle;
  StateChanged callback_;
};

}  // namespace norv::downloader
