/*
 * Serialises the state changes of one job. start, finish and abort each give applyTransition a
 * function that picks the wanted state from the current one; the pick, the check against the table
 * and the write share one lock. The callback runs after that lock is released, and only if the
 * state differs.
 */
#include "downloader/job_state_machine.h"

#include "logging/log.h"

namespace norv::downloader {

namespace {
int number(JobState state) { return static_cast<int>(state); }
}  // namespace

JobStateMachine::JobStateMachine(StateChanged callback) : callback_(std::move(callback)) {
  NORV_LOG_INFO("JobStateMachine: initialized with state %d", number(state_));
}

bool JobStateMachine::start() {
  return applyTransition([](JobState) { return std::optional<JobState>(JobState::Running); });
}

// Called while Idle or Aborted, this asks for Idle, which the table refuses, so the result is
// false and the state stays.
bool JobStateMachine::finish() {
  return applyTransition([](JobState current) {
    return std::optional<JobState>(current == JobState::Aborting ? JobState::Aborted : JobState::Idle);
  });
}

bool JobStateMachine::abort() {
  return applyTransition([](JobState current) {
    if (current == JobState::Idle) return std::optional<JobState>(JobState::Aborted);
    if (current == JobState::Aborted) return std::optional<JobState>(JobState::Aborted);
    return std::optional<JobState>(JobState::Aborting);
  });
}

bool JobStateMachine::isInState(std::initializer_list<JobState> states) const {
  std::lock_guard lock(mutex_);
  for (const JobState state : states)
    if (state == state_) return true;
  return false;
}

JobState JobStateMachine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool JobStateMachine::isValidTransition(JobState from, JobState to) {
  switch (from) {
    case JobState::Idle:
      return to == JobState::Running || to == JobState::Aborted;
    case JobState::Running:
      return to == JobState::Idle || to == JobState::Aborting;
    case JobState::Aborting:
      return to == JobState::Aborting || to == JobState::Aborted;
    case JobState::Aborted:
      return to == JobState::Aborted;
  }
  // Each case above returns, so this is reached only when from holds none of the four enumerators.
  NORV_LOG_INFO("JobStateMachine: state change from %d to %d is considered as invalid", number(from), number(to));
  return false;
}

bool JobStateMachine::applyTransition(const std::function<std::optional<JobState>(JobState)>& next) {
  std::unique_lock lock(mutex_);
  const auto wanted = next(state_);
  if (!wanted) return false;
  const JobState before = state_;
  if (!setJobState(*wanted)) return false;
  // A repeated abort() goes from Aborting to Aborting: valid, so the caller gets true, but no
  // callback follows.
  const bool changed = before != state_;
  // Copied under the lock, because another thread may move state_ on once it is released.
  const JobState now = state_;
  lock.unlock();
  if (changed) notifyStateChanged(now);
  return true;
}

bool JobStateMachine::setJobState(JobState next) {
  NORV_LOG_INFO("JobStateMachine: about to change state from %d to %d", number(state_), number(next));
  if (!isValidTransition(state_, next)) return false;
  state_ = next;
  return true;
}

void JobStateMachine::notifyStateChanged(JobState state) {
  NORV_LOG_INFO("JobStateMachine: state changed to %d", number(state));
  // mutex_ is free here, so the callback may query the machine or request another transition.
  if (callback_) callback_(state);
  changed_.notify_all();
}

}  // namespace norv::downloader
