/*
 * Drives the state machine through its public calls and compares three things: the returned flags,
 * the states given to the callback and the log lines. The last test checks the static transition
 * table on its own, for all sixteen pairs.
 */
#include "downloader/job_state_machine.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace norv::downloader {
namespace {

TEST(JobStateMachineTest, FollowsTheTransitionTableAndReportsChanges) {
  std::vector<JobState> seen;
  JobStateMachine machine([&](JobState state) { seen.push_back(state); });
  EXPECT_FALSE(machine.finish());  // Idle -> Idle is refused
  EXPECT_EQ(machine.state(), JobState::Idle);
  EXPECT_TRUE(machine.start());
  EXPECT_FALSE(machine.start());  // Running -> Running is refused
  EXPECT_TRUE(machine.abort());
  EXPECT_EQ(machine.state(), JobState::Aborting);
  EXPECT_TRUE(machine.isInState({JobState::Aborting, JobState::Aborted}));
  EXPECT_TRUE(machine.finish());
  EXPECT_EQ(machine.state(), JobState::Aborted);
  EXPECT_FALSE(machine.start());  // Aborted is final
  EXPECT_TRUE(machine.abort());   // Aborted -> Aborted, no change
  // Refused calls and the final Aborted -> Aborted add nothing, so only three states are seen.
  EXPECT_EQ(seen, (std::vector<JobState>{JobState::Running, JobState::Aborting, JobState::Aborted}));
}

TEST(JobStateMachineTest, SecondAbortOfARunningJobIsValidButChangesNothing) {
  testing_support::LogCapture log;
  JobStateMachine machine;
  ASSERT_TRUE(machine.start());
  ASSERT_TRUE(machine.abort());
  // start() and the first abort() have logged changes already, so the count is compared before and
  // after instead of with zero.
  const auto changedLines = log.matching("state changed to").size();
  EXPECT_TRUE(machine.abort());
  EXPECT_EQ(log.matching("state changed to").size(), changedLines);
  // The attempt is logged before it is checked or applied, so 2 to 2 (Aborting) appears although
  // no change is reported.
  EXPECT_TRUE(log.contains(spdlog::level::info, "JobStateMachine: about to change state from 2 to 2"));
}

TEST(JobStateMachineTest, AbortWhileIdleIsFinal) {
  JobStateMachine machine;
  EXPECT_TRUE(machine.abort());
  EXPECT_EQ(machine.state(), JobState::Aborted);
  EXPECT_FALSE(machine.start());
}

TEST(JobStateMachineTest, TransitionTable) {
  const JobState all[] = {JobState::Idle, JobState::Running, JobState::Aborting, JobState::Aborted};
  // Rows are the state left and columns the state entered, in enum order: row 2, Aborting, allows
  // columns 2 and 3.
  const bool valid[4][4] = {
      {false, true, false, true}, {true, false, true, false}, {false, false, true, true}, {false, false, false, true}};
  for (int from = 0; from < 4; ++from)
    for (int to = 0; to < 4; ++to)
      EXPECT_EQ(JobStateMachine::isValidTransition(all[from], all[to]), valid[from][to]) << from << "->" << to;
}

}  // namespace
}  // namespace norv::downloader
