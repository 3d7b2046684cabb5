/*
 * Runs a machine whose states are children of its own class: the root holds the current state and
 * the lock, while each child brings its transitions and callbacks. start() makes the initial state
 * current, process_event() moves on along the first matching transition of the current state, and
 * reset() leaves that state and goes through start() again.
 */
#include "foundation_logged/state_machine/state.h"

#include "logging/log.h"

namespace norv::util {

state::state() : state("state_machine") {}

state::state(std::string name, callback on_enter, callback on_exit)
    : name_(std::move(name)), on_enter_(std::move(on_enter)), on_exit_(std::move(on_exit)) {}

std::shared_ptr<state> state::add_state(const std::string& name, callback on_enter, callback on_exit) {
  children_.push_back(std::make_shared<state>(name, std::move(on_enter), std::move(on_exit)));
  return children_.back();
}

void state::add_transition(const std::shared_ptr<state>& from, const std::shared_ptr<state>& to,
                           const std::string& event) {
  // Stored with the source state, not the machine, so process_event searches just the current
  // state's list.
  from->transitions_.push_back(std::make_unique<transition>(transition{event, to}));
}

void state::set_initial_state(const std::shared_ptr<state>& initial) { initial_ = initial.get(); }

void state::set_on_enter(callback on_enter) { on_enter_ = std::move(on_enter); }

void state::enter() const {
  if (on_enter_) on_enter_();
}

void state::exit() const {
  if (on_exit_) on_exit_();
}

bool state::process_event(const std::string& event) {
  std::lock_guard lock(mutex_);
  if (current_ == nullptr || event.empty()) return false;
  for (const auto& candidate : current_->transitions_) {
    if (candidate->event != event) continue;
    const std::shared_ptr<state> target = candidate->target.lock();
    if (target && target.get() != current_) {
      current_->exit();
      // Set between the two callbacks, so an event raised by the new state's on-enter is matched
      // against the new state, and a throwing on-enter leaves the machine in it.
      current_ = target.get();
      current_->enter();
    }
    return true;
  }
  return false;
}

std::shared_ptr<state> state::current_state() {
  std::lock_guard lock(mutex_);
  return current_ != nullptr ? current_->shared_from_this() : nullptr;
}

void state::reset() {
  {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) current_->exit();
    // The machine's own on-exit, which runs even when no state was current.
    exit();
    current_ = nullptr;
  }
  start();
}

// Kept last in this file: the error below is reported at a fixed location ("state_machine",
// line 195) that readers of the logs know it by, so the #line directive ends the file.
void state::start() {
  std::lock_guard lock(mutex_);
  if (initial_ == nullptr) {
#line 195 "state_machine"
    NORV_LOG_ERROR("can not start a state machine without initial state!\n");
    return;
  }
  current_ = initial_;
  enter();
  initial_->enter();
}

}  // namespace norv::util
