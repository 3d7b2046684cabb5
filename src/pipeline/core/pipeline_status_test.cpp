/*
 * Drives pipeline_status through its public calls and compares the records that reach the callback
 * with what get() and state() hold afterwards. The fixture copies each published record into a
 * list, so a test can look back at one step after later changes have overwritten the live record.
 * A recording handler takes the place of crash reporting and keeps the error events for
 * comparison.
 */
#include "pipeline/core/pipeline_status.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testing/pipeline_context/recording_download_context.h"

namespace norv::pipeline {
namespace {

namespace updates = norv::protocol::updates;

class PipelineStatusTest : public ::testing::Test {
 protected:
  PipelineStatusTest() : status_(handler_) {
    status_.set_callback([this](const updates::Status& s) { published_.push_back(s); });
  }

  std::shared_ptr<testing_support::pipeline::RecordingReportingHandler> handler_ =
      std::make_shared<testing_support::pipeline::RecordingReportingHandler>();
  // Has to stay below handler_: members are built in declaration order, and the constructor passes
  // handler_ on to status_, which keeps only a weak reference to it.
  pipeline_status status_;
  std::vector<updates::Status> published_;
};

TEST_F(PipelineStatusTest, StartsInNoUpdatesWithoutPublishing) {
  pipeline_status fresh{std::weak_ptr<ireporting_handler>{}};
  EXPECT_EQ(fresh.state(), updates::Status_State_NO_UPDATES);
  EXPECT_TRUE(published_.empty());
}

TEST_F(PipelineStatusTest, NewStateClearsProgressErrorAndCountdownAndPublishesEveryTime) {
  status_.set_error(7, "boom");
  status_.set_retry_countdown(8, 10);
  status_.set_progress(updates::Status_ProgressType_DOWNLOAD, 50, 2, 100, 200);
  status_.set_status(updates::Status_State_UPDATE_DOWNLOADING, "");
  status_.set_status(updates::Status_State_UPDATE_DOWNLOADING, "");

  // Five changes give five records: 0 is the error, 1 the countdown, 2 the progress, 3 and 4 the
  // two equal set_status calls, the second published although nothing differs.
  ASSERT_EQ(published_.size(), 5u);
  // The countdown keeps the error state and message and overwrites the code.
  EXPECT_EQ(published_[1].state(), updates::Status_State_UPDATER_ERROR);
  EXPECT_EQ(published_[1].error_message(), "boom");
  EXPECT_EQ(published_[1].error_code(), 8);
  EXPECT_EQ(published_[1].retry_countdown(), 10u);
  // Progress leaves the rest alone.
  EXPECT_TRUE(published_[2].has_progress());
  EXPECT_EQ(published_[2].progress().expected_size(), 200u);
  EXPECT_EQ(published_[2].error_code(), 8);
  // A new state starts from a clean record.
  for (int i : {3, 4}) {
    EXPECT_EQ(published_[i].state(), updates::Status_State_UPDATE_DOWNLOADING);
    EXPECT_FALSE(published_[i].has_progress());
    EXPECT_EQ(published_[i].error_code(), 0);
    EXPECT_EQ(published_[i].retry_countdown(), 0u);
    EXPECT_TRUE(published_[i].error_message().empty());
  }
}

TEST_F(PipelineStatusTest, ErrorIsReportedUnchangedEvenWithPercentSigns) {
  // The "%s" has to arrive as plain text; if the message were used as a format string, it would be
  // expanded.
  status_.set_error(703, "Invalid signature for depot '100%s'");
  const auto events = handler_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].category, "pipeline");
  EXPECT_EQ(events[0].text,
            "Pipeline state is changed to UPDATER_ERROR! Error code: 703. Error message: Invalid signature for "
            "depot '100%s'");
  EXPECT_EQ(status_.get().error_code(), 703);

  // A released handler is skipped.
  handler_.reset();
  // The weak reference can no longer be locked, yet the record must still change.
  status_.set_error(8, "again");
  EXPECT_EQ(status_.state(), updates::Status_State_UPDATER_ERROR);
}

TEST_F(PipelineStatusTest, TrySetStatusChangesOnlyFromTheExpectedState) {
  EXPECT_FALSE(status_.try_set_status(updates::Status_State_UPDATE_READY, updates::Status_State_UPDATE_INSTALLING));
  EXPECT_TRUE(published_.empty());
  status_.set_status(updates::Status_State_UPDATE_READY, "");
  EXPECT_TRUE(status_.try_set_status(updates::Status_State_UPDATE_READY, updates::Status_State_UPDATE_INSTALLING));
  EXPECT_EQ(status_.state(), updates::Status_State_UPDATE_INSTALLING);
  // One record from set_status and one from the successful try; the refused try added none.
  EXPECT_EQ(published_.size(), 2u);
}

}  // namespace
}  // namespace norv::pipeline
