#pragma once
// A small state machine with named states, entry and exit callbacks and transitions triggered
// by text events. The machine is itself a `state` (default name "state_machine") whose children
// are its states; it owns them, and transitions refer to their targets weakly.
//
// Threads: build the machine (add_state, add_transition, set_initial_state, set_on_enter) on one
// thread before start(). After that start, process_event, current_state and reset may be called
// from any thread; they are serialised by the machine's recursive mutex, which is held while
// callbacks run, so a callback may call process_event or current_state of its own machine (the
// nested transition completes first) while other threads wait. Exceptions from callbacks pass to
// the caller.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norv::util {

class state : public std::enable_shared_from_this<state> {
 public:
  using callback = std::function<void()>;

  state();
  explicit state(std::string name, callback on_enter = {}, callback on_exit = {});
  virtual ~state() = default;

  state(const state&) = delete;
  state& operator=(const state&) = delete;

  const std::string& name() const { return name_; }

  std::shared_ptr<state> add_state(const std::string& name, callback on_enter = {}, callback on_exit = {});
  // Appends a transition on `event` to `from`'s list; the first matching one added wins.
  void add_transition(const std::shared_ptr<state>& from, const std::shared_ptr<state>& to,
                      const std::string& event);
  void set_initial_state(const std::shared_ptr<state>& initial);
  void set_on_enter(callback on_enter);

  // Makes the initial state current and calls the machine's on-enter, then the initial state's.
  // Without an initial state it logs an error and enters nothing.
  void start();
  // Whether a transition of the current state matched `event` (byte for byte; an empty event
  // matches nothing). A matched transition to the current state or to a state that is gone
  // calls no callback but still counts as matched.
  bool process_event(const std::string& event);
  std::shared_ptr<state> current_state();
  // Calls the current state's on-exit and the machine's on-exit, then starts again.
  void reset();

 private:
  struct transition {
    std::string event;
    std::weak_ptr<state> target;
  };

  void enter() const;
  void exit() const;

  std::string name_;
  callback on_enter_;
  callback on_exit_;
  state* initial_ = nullptr;  // not owned
  state* current_ = nullptr;  // not owned; guarded by mutex_
  std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<state>> children_;
  std::vector<std::unique_ptr<transition>> transitions_;
};

}  // namespace norv::util
