// The keys refresh of the start sequence over the loopback server: accepted keys end the wait,
// a batch without keys stops instead of asking the service again in a loop, and the wait gives
// up after 3 s (on the virtual clock) while a batch still runs.

#include "transport/download/keys_refresh_download_group.h"

#include <thread>

#include "standins/clock.h"
#include "transport/download/download_test_support.h"
#include "transport/download/keymaster.h"

namespace norv::pipeline::test {
namespace {

class KeysRefreshTest : public TransportDownloadTest {
 protected:
  void SetUp() override {
    TransportDownloadTest::SetUp();
    keys_ = std::make_shared<keymaster>(storage_, context_->handler);
    keys_->add_access_group("g");
    group_ = std::make_shared<keys_refresh_download_group>(downloader_, context_, keys_);
  }
  void TearDown() override { group_->cancel(); }

  const std::string content_path_ = "/pipeline/v2/access/g/content.json";
  std::shared_ptr<keymaster> keys_;
  std::shared_ptr<keys_refresh_download_group> group_;
};

TEST_F(KeysRefreshTest, AcceptedKeysEmptyTheQueueAndEndTheWait) {
  server_.set(content_path_, Answer{.body = R"({"accessGroup": "g", "lastModified": "3", "keys": [{"name": "k"}]})"});
  group_->add_access_group({"g", ""});
  group_->add_access_group({"g", "100"});  // a group is queued once
  EXPECT_EQ(group_->queued_groups(), (std::vector<access_group_def>{{"g", ""}}));
  ASSERT_TRUE(group_->redownload_keys());
  EXPECT_TRUE(group_->wait_for_keys_processing());
  EXPECT_TRUE(group_->queued_groups().empty());
  EXPECT_EQ(storage_->get_key("k").name(), "k");
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "keys_refresh_download_group: keys downloaded"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "keys_refresh_download_group: waiting finished"));

  // Nothing queued any more: nothing to start.
  EXPECT_FALSE(group_->redownload_keys());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Cannot redownload_keys - Group is already processing keys download"));
  EXPECT_EQ(server_.requests_for(content_path_).size(), 1u);
}

TEST_F(KeysRefreshTest, ABatchWithoutKeysStopsAndTheNextStartTriesAgain) {
  server_.set(content_path_, Answer{.status = 404});
  group_->add_access_group({"g", ""});
  ASSERT_TRUE(group_->redownload_keys());
  EXPECT_TRUE(group_->wait_for_keys_processing());
  ASSERT_TRUE(WaitUntil([&] { return keys_->checker_count() == 0; }));
  // No second round: the service was asked once, and the group is still wanted.
  EXPECT_EQ(server_.requests_for(content_path_).size(), 1u);
  EXPECT_EQ(group_->queued_groups().size(), 1u);

  server_.set(content_path_, Answer{.body = R"({"accessGroup": "g", "lastModified": "3", "keys": [{"name": "k"}]})"});
  ASSERT_TRUE(group_->redownload_keys());
  EXPECT_TRUE(group_->wait_for_keys_processing());
  EXPECT_EQ(server_.requests_for(content_path_).size(), 2u);
  EXPECT_TRUE(group_->queued_groups().empty());
}

TEST_F(KeysRefreshTest, TheWaitEndsAfterThreeSecondsWhileTheBatchRuns) {
  const auto clock = standins::clock::use_virtual();
  server_.set(content_path_, Answer{.silent = true});
  group_->add_access_group({"g", ""});
  ASSERT_TRUE(group_->redownload_keys());
  EXPECT_FALSE(group_->redownload_keys());  // a batch is in progress
  ASSERT_TRUE(server_.wait_for_requests(1));

  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = group_->wait_for_keys_processing() ? 1 : 0; });
  const bool ended = WaitUntil([&] {
    standins::clock::advance(std::chrono::milliseconds(500));
    return waited.load() != -1;
  });
  waiter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(waited.load(), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "keys_refresh_download_group: keys processing timeout"));
  // The time-out clears processing, but the running key job still holds off a new batch.
  EXPECT_FALSE(group_->redownload_keys());
}

}  // namespace
}  // namespace norv::pipeline::test
