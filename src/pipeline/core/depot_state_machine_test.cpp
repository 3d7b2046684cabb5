/*
 * Checks the state machine against a file storage, with build "100" as CURRENT and "101" as NEXT.
 * Each test stores depots in chosen states, runs one or two methods and compares the stored
 * states, the return value or what the callbacks recorded. The fixture owns the storage and the
 * two records, and the machines it hands out write into them.
 */
#include "pipeline/core/depot_state_machine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/storage/storage_test_support.h"

namespace norv::pipeline {
namespace {

using testing::make_depository;
using testing::make_depot;
using State = updates::Depot_State;

// Dependencies are plain names and need not match a depot of the build, which the "ghost" test
// relies on.
updates::Depot depot(const std::string& name, State state, bool required = false,
                     std::vector<std::string> depends_on = {}) {
  auto result = make_depot(name, state);
  result.set_required(required);
  for (const auto& dependency : depends_on) result.add_depends_on(dependency);
  return result;
}

// Gives each test its own storage and callback records, and short ways to fill the CURRENT and
// NEXT builds.
class DepotStateMachineTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage_ = make_storage();
  }

  // The build is stored as NEXT and then promoted. A test that needs both builds therefore calls
  // this before set_next, as it passes through the NEXT slot itself.
  void set_current(std::initializer_list<updates::Depot> depots) {
    storage_->store_next_depository(make_depository("100", depots));
    storage_->promote_next_to_current();
  }
  void set_next(std::initializer_list<updates::Depot> depots) {
    storage_->store_next_depository(make_depository("101", depots));
  }

  // The callbacks capture the fixture, so the machine must not outlive it. Machines made in the
  // same test append to the same records.
  depot_state_machine machine() {
    return depot_state_machine(
        storage_, [this](const std::string& name) { present_.push_back(name); },
        [this](const updates::Depot_Info& info) { changes_.push_back(info.name() + "=" + State_Name(info.state())); });
  }

  State state(const std::string& build, const std::string& name) { return storage_->get_depot_state(build, name); }

  std::shared_ptr<pipeline_file_storage> storage_;
  // Names passed to the present handler, in the order of the calls.
  std::vector<std::string> present_;
  // One "name=STATE" entry for each announced change, in order.
  std::vector<std::string> changes_;

 private:
  static std::string State_Name(State state) { return updates::Depot_State_Name(state); }
};

TEST_F(DepotStateMachineTest, GuardedChangeSavesAnnouncesAndRunsPresentHandlerOnlyOnRealChange) {
  set_current({depot("A", State::Depot_State_VERIFIED), depot("B", State::Depot_State_PRESENT)});
  auto states = machine();

  // A is VERIFIED, so a change that expects ABSENT must be refused and must not be announced.
  EXPECT_FALSE(states.set_depot_state("100", "A", State::Depot_State_ABSENT, State::Depot_State_REQUESTED));
  EXPECT_TRUE(changes_.empty());

  EXPECT_TRUE(states.set_depot_state("100", "A", State::Depot_State_VERIFIED, State::Depot_State_PRESENT));
  // PRESENT to PRESENT saves and announces again, but is no arrival.
  EXPECT_TRUE(states.set_depot_state("100", "B", State::Depot_State_PRESENT, State::Depot_State_PRESENT));
  // Both changes were announced, but B was PRESENT before, so A is the one arrival.
  EXPECT_EQ(present_, std::vector<std::string>{"A"});
  EXPECT_EQ(changes_, (std::vector<std::string>{"A=PRESENT", "B=PRESENT"}));

  // The change reached the file: a fresh storage reads it back.
  EXPECT_EQ(prepared_storage()->get_depot_state("100", "A"), State::Depot_State_PRESENT);
}

// Tries an unknown depot in a known build, then a known depot name in an unknown build. Both must
// give false without an exception or an announcement, and leave A as it was.
TEST_F(DepotStateMachineTest, ChangeOfUnknownDepotOrBuildIsNotReportedAsDone) {
  set_current({depot("A", State::Depot_State_ABSENT)});
  auto states = machine();
  EXPECT_FALSE(states.set_depot_state("100", "nope", State::Depot_State_ABSENT, State::Depot_State_REQUESTED));
  EXPECT_FALSE(states.set_depot_state("999", "A", State::Depot_State_ABSENT, State::Depot_State_REQUESTED));
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(state("100", "A"), State::Depot_State_ABSENT);
}

// X, Y and Z form a chain, P and Q a ring, and just X and P are required.
TEST_F(DepotStateMachineTest, RequiredDepotsPullInTheirDependenciesTransitivelyAndCyclesEnd) {
  set_next({depot("X", State::Depot_State_ABSENT, true, {"Y"}), depot("Y", State::Depot_State_ABSENT, false, {"Z"}),
            depot("Z", State::Depot_State_ABSENT), depot("P", State::Depot_State_ABSENT, true, {"Q"}),
            depot("Q", State::Depot_State_ABSENT, false, {"P"}), depot("Lone", State::Depot_State_ABSENT)});
  auto states = machine();
  states.request_required_depots(updates::Depot_Usage_NEXT);
  // The first pass finds X and P and requests Y and Q, the second finds four and requests Z, the
  // third finds five and changes nothing, hence 5.
  EXPECT_EQ(states.set_dependent_depots_as_requested(updates::Depot_Usage_NEXT), 5u);
  for (const char* name : {"X", "Y", "Z", "P", "Q"}) EXPECT_EQ(state("101", name), State::Depot_State_REQUESTED) << name;
  EXPECT_EQ(state("101", "Lone"), State::Depot_State_ABSENT);
}

TEST_F(DepotStateMachineTest, MissingDependencyThrowsOutOfRange) {
  // X starts as REQUESTED, so the dependency pass reaches "ghost" without a request step before
  // it.
  set_next({depot("X", State::Depot_State_REQUESTED, true, {"ghost"})});
  auto states = machine();
  EXPECT_THROW(states.set_dependent_depots_as_requested(updates::Depot_Usage_NEXT), std::out_of_range);
}

// A and B are wanted in CURRENT and ABSENT in NEXT, so both are requested. C is already under way
// in NEXT, D is not wanted in CURRENT, and OnlyCurrent has no namesake in NEXT.
TEST_F(DepotStateMachineTest, PropagationRequestsOnlyAbsentNextNamesakesOfWantedCurrentDepots) {
  set_current({depot("A", State::Depot_State_PRESENT), depot("B", State::Depot_State_REQUESTED),
               depot("C", State::Depot_State_PRESENT), depot("D", State::Depot_State_ABSENT),
               depot("OnlyCurrent", State::Depot_State_PRESENT)});
  set_next({depot("A", State::Depot_State_ABSENT), depot("B", State::Depot_State_ABSENT),
            depot("C", State::Depot_State_DOWNLOADING), depot("D", State::Depot_State_ABSENT)});
  auto states = machine();
  states.propagate_current_depots_to_next();
  EXPECT_EQ(state("101", "A"), State::Depot_State_REQUESTED);
  EXPECT_EQ(state("101", "B"), State::Depot_State_REQUESTED);
  EXPECT_EQ(state("101", "C"), State::Depot_State_DOWNLOADING);
  EXPECT_EQ(state("101", "D"), State::Depot_State_ABSENT);
  // Logged once, for C: D is passed over before its NEXT state is looked up, and OnlyCurrent gets
  // a different text.
  EXPECT_EQ(count(spdlog::level::info, "    next depot not set to requested: not absent\n"), 1u);
}

// Req counts because it is required, Shared because CURRENT has it present, and Dep because Shared
// depends on it. Nothing asks for Unneeded.
TEST_F(DepotStateMachineTest, NextBuildCompletenessCoversRequiredCurrentPresentAndDependencies) {
  struct Case {
    const char* label;
    State required_state, namesake_state, dependency_state, unneeded_state;
    bool complete;
  };
  // Each failing row has one needed depot short of PRESENT, and VERIFIED is not enough. Unneeded
  // is ABSENT in the passing row and PRESENT in the failing ones, so its state can neither block
  // nor rescue the result.
  const Case cases[] = {
      {"all present", State::Depot_State_PRESENT, State::Depot_State_PRESENT, State::Depot_State_PRESENT,
       State::Depot_State_ABSENT, true},
      {"required absent", State::Depot_State_ABSENT, State::Depot_State_PRESENT, State::Depot_State_PRESENT,
       State::Depot_State_PRESENT, false},
      {"namesake verified", State::Depot_State_PRESENT, State::Depot_State_VERIFIED, State::Depot_State_PRESENT,
       State::Depot_State_PRESENT, false},
      {"dependency of namesake absent", State::Depot_State_PRESENT, State::Depot_State_PRESENT,
       State::Depot_State_ABSENT, State::Depot_State_PRESENT, false},
  };
  for (const auto& c : cases) {
    // Each round stores both builds anew, CURRENT first, so no states carry over from the row
    // before.
    set_current({depot("Shared", State::Depot_State_PRESENT)});
    set_next({depot("Req", c.required_state, true), depot("Shared", c.namesake_state, false, {"Dep"}),
              depot("Dep", c.dependency_state), depot("Unneeded", c.unneeded_state)});
    EXPECT_EQ(machine().are_next_depots_present(), c.complete) << c.label;
  }
}

TEST_F(DepotStateMachineTest, NextDepotsInProgressAreRequestedThroughVerified) {
  const State in_progress[] = {State::Depot_State_REQUESTED, State::Depot_State_DOWNLOADING,
                               State::Depot_State_DOWNLOADED, State::Depot_State_VERIFYING,
                               State::Depot_State_VERIFIED};
  for (State s : in_progress) {
    // A is PRESENT beside B, so a single depot in progress has to be enough for true.
    set_next({depot("A", State::Depot_State_PRESENT), depot("B", s)});
    EXPECT_TRUE(machine().has_next_depots_in_progress()) << updates::Depot_State_Name(s);
  }
  // Covers the states outside the range together: PRESENT, ABSENT, LOCKED and INVALID must all
  // count as not in progress.
  set_next({depot("A", State::Depot_State_PRESENT), depot("B", State::Depot_State_ABSENT),
            depot("C", State::Depot_State_LOCKED), depot("D", State::Depot_State_INVALID)});
  EXPECT_FALSE(machine().has_next_depots_in_progress());
}

}  // namespace
}  // namespace norv::pipeline
