/*
 * Drives small machines through start, events and reset and compares the callbacks that ran with a
 * journal. The fixture's states write their entries and exits to one shared vector, so a single
 * comparison shows both which callbacks ran and in what order. Tests interested in a later step
 * clear the journal after start(). The last test swaps the default spdlog logger for one that
 * writes to a string, to read the error of a machine without an initial state.
 */
#include "foundation_logged/state_machine/state.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

using norv::util::state;

// A machine whose every callback writes "<name>+" on entry and "<name>-" on exit to one journal.
class Machine : public ::testing::Test {
 protected:
  std::shared_ptr<state> AddState(const std::string& name) {
    return machine_.add_state(
        name, [this, name] { journal_.push_back(name + "+"); },
        [this, name] { journal_.push_back(name + "-"); });
  }

  // Declared before machine_, so it is destroyed after the callbacks that write to it.
  std::vector<std::string> journal_;
  state machine_{"machine", [this] { journal_.push_back("machine+"); },
                 [this] { journal_.push_back("machine-"); }};
};

using Journal = std::vector<std::string>;

TEST_F(Machine, StartsInItsInitialStateAndFollowsTheFirstMatchingTransition) {
  auto s1 = AddState("S1");
  auto s2 = AddState("S2");
  auto s3 = AddState("S3");
  machine_.add_transition(s1, s2, "go");
  // Same source and event as the line above; S2 was added first, so S3 is not reached.
  machine_.add_transition(s1, s3, "go");
  machine_.set_initial_state(s1);
  EXPECT_FALSE(machine_.process_event("go"));  // not started: no callback
  EXPECT_EQ(machine_.current_state(), nullptr);
  EXPECT_TRUE(journal_.empty());

  machine_.start();
  EXPECT_EQ(machine_.current_state(), s1);
  EXPECT_TRUE(machine_.process_event("go"));
  EXPECT_EQ(machine_.current_state(), s2);
  EXPECT_EQ(journal_, (Journal{"machine+", "S1+", "S1-", "S2+"}));
  EXPECT_FALSE(machine_.process_event("go"));  // S2 has no transitions
  EXPECT_FALSE(machine_.process_event(""));
  EXPECT_FALSE(machine_.process_event("Go"));
}

TEST_F(Machine, TransitionToTheCurrentStateOrToAGoneStateMatchesWithoutCallbacks) {
  auto s1 = AddState("S1");
  machine_.add_transition(s1, s1, "stay");
  // Made outside add_state, so this pointer is the only owner: the reset() below destroys the
  // state, and the transition's weak target expires.
  auto orphan = std::make_shared<state>("orphan");
  machine_.add_transition(s1, orphan, "away");
  orphan.reset();
  machine_.set_initial_state(s1);
  machine_.start();
  journal_.clear();
  EXPECT_TRUE(machine_.process_event("stay"));
  EXPECT_TRUE(machine_.process_event("away"));
  EXPECT_TRUE(journal_.empty());
  EXPECT_EQ(machine_.current_state(), s1);
}

TEST_F(Machine, ResetExitsToTheMachineAndEntersTheInitialStateAgain) {
  auto s1 = AddState("S1");
  auto s2 = AddState("S2");
  machine_.add_transition(s1, s2, "go");
  machine_.set_initial_state(s1);
  machine_.start();
  machine_.process_event("go");
  journal_.clear();
  machine_.reset();
  // The current state leaves first, then the machine; start() then enters them the other way
  // round.
  EXPECT_EQ(journal_, (Journal{"S2-", "machine-", "machine+", "S1+"}));
  EXPECT_EQ(machine_.current_state(), s1);
}

TEST_F(Machine, OnEnterMayDriveTheMachineFurtherBeforeTheFirstEventReturns) {
  auto starting = AddState("starting");
  auto running = AddState("running");
  auto stopping = AddState("stopping");
  machine_.add_transition(starting, running, "started");
  machine_.add_transition(running, stopping, "stop");
  // Replaces the journal callback from AddState, hence the explicit "running+". Its event runs
  // inside process_event("started"), on the same thread and through the recursive mutex: running
  // is already current, so "stop" exits it and enters stopping before the outer call returns.
  running->set_on_enter([this] {
    journal_.push_back("running+");
    machine_.process_event("stop");
  });
  machine_.set_initial_state(starting);
  machine_.start();
  EXPECT_TRUE(machine_.process_event("started"));
  EXPECT_EQ(machine_.current_state(), stopping);
  EXPECT_EQ(journal_, (Journal{"machine+", "starting+", "starting-", "running+", "running-", "stopping+"}));
}

TEST_F(Machine, ExceptionFromOnEnterReachesTheCallerAfterTheStateChanged) {
  auto s1 = AddState("S1");
  auto s2 = machine_.add_state("S2", [] { throw std::runtime_error("enter failed"); });
  machine_.add_transition(s1, s2, "go");
  machine_.set_initial_state(s1);
  machine_.start();
  EXPECT_THROW(machine_.process_event("go"), std::runtime_error);
  // The current state moves to S2 before its on-enter runs, and the throw does not take that back.
  EXPECT_EQ(machine_.current_state(), s2);
  EXPECT_TRUE(machine_.process_event("go") == false);  // the mutex was released by the unwinding
}

TEST_F(Machine, EventsFromManyThreadsAreSerialised) {
  auto ping = AddState("ping");
  auto pong = AddState("pong");
  machine_.add_transition(ping, pong, "flip");
  machine_.add_transition(pong, ping, "flip");
  machine_.set_initial_state(ping);
  machine_.start();
  journal_.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(machine_.process_event("flip"));
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 250 events make 1000 flips, with two journal entries each.
  ASSERT_EQ(journal_.size(), 2000u);  // every flip: one exit, one entry, never interleaved
  for (std::size_t i = 0; i < journal_.size(); i += 2) {
    EXPECT_EQ(journal_[i].back(), '-');
    EXPECT_EQ(journal_[i + 1].back(), '+');
    // The first four letters are the state's name: a flip that exits ping must enter pong, and the
    // reverse.
    EXPECT_NE(journal_[i].substr(0, 4), journal_[i + 1].substr(0, 4));
  }
  EXPECT_EQ(machine_.current_state(), ping);  // an even number of flips
}

TEST(MachineWithoutInitialState, LogsTheErrorAndEntersNothing) {
  std::ostringstream output;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(output);
  // Level, source file, line, function and message; the file and line expected below come from the
  // #line directive in start().
  sink->set_pattern("%l|%s|%#|%!|%v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("state_test", sink));

  bool entered = false;
  state machine("state_machine", [&] { entered = true; });
  machine.add_state("S1");
  machine.start();
  // Restored before `output` goes out of scope, as the sink refers to that stream.
  spdlog::set_default_logger(previous);

  EXPECT_FALSE(entered);
  EXPECT_EQ(machine.current_state(), nullptr);
  EXPECT_FALSE(machine.process_event("go"));
  // Two newlines end the text: one belongs to the message, the other is added by the logger.
  EXPECT_EQ(output.str(),
            "error|state_machine|195|norv::util::state::start|can not start a state machine without initial "
            "state!\n\n");
  EXPECT_EQ(state().name(), "state_machine");
}

}  // namespace
