// The keymaster over a real storage and the loopback server: which time stamps call back, when
// content.json is accepted, what removing an additional group clears, and that every batch leaves
// the keymaster once its jobs have been counted, whatever the documents hold.

#include "transport/download/keymaster.h"

#include "transport/download/check_download_group.h"
#include "transport/download/details_download_group.h"
#include "transport/download/download_test_support.h"
#include "transport/download/service_addresses.h"

namespace norv::pipeline::test {
namespace {

class KeymasterTest : public TransportDownloadTest {
 protected:
  void SetUp() override {
    TransportDownloadTest::SetUp();
    keys_ = std::make_shared<keymaster>(storage_, context_->handler);
    server_.set("/pipeline/v2/update/corvidaplus/win/public/update.json",
                Answer{.body = R"({"buildId": 101, "version": "2"})"});
  }

  std::string iat_path(const std::string& group) const { return "/pipeline/v2/access/" + group + "/iat.json"; }
  std::string content_path(const std::string& group) const {
    return "/pipeline/v2/access/" + group + "/content.json";
  }

  // One check batch; the groups the keymaster found newer.
  std::vector<access_group_def> check(const std::string& current_build = "") {
    auto group = std::make_shared<check_download_group>(downloader_, context_);
    const auto before = context_->check_results().size();
    EXPECT_TRUE(group->prepare_jobs(get_update_url(context_->get_channel(), "corvidaplus"), current_build, keys_, {}));
    group->start();
    EXPECT_TRUE(WaitUntil([&] { return context_->check_results().size() > before; }));
    EXPECT_TRUE(WaitUntil([&] { return keys_->checker_count() == 0; }));
    return context_->check_results().back().access_groups;
  }

  // One details batch made only of key documents; whether keys were received.
  bool fetch_keys(const std::vector<access_group_def>& groups) {
    auto group = std::make_shared<details_download_group>(downloader_, context_, keys_);
    const auto before = context_->details_results().size();
    EXPECT_TRUE(group->ensure_keys_content_jobs(groups));
    group->start();
    EXPECT_TRUE(WaitUntil([&] { return context_->details_results().size() > before; }));
    EXPECT_TRUE(WaitUntil([&] { return keys_->checker_count() == 0; }));
    return context_->details_results().back().keys_received;
  }

  static std::string content(const std::string& group, std::uint64_t last_modified, const std::string& key_name) {
    return R"({"accessGroup": ")" + group + R"(", "lastModified": ")" + std::to_string(last_modified) +
           R"(", "keys": [{"name": ")" + key_name + R"(", "version": 1, "lastModified": "1", "key": "a2V5"}]})";
  }

  bool has_key(const std::string& name) const {
    try {
      storage_->get_key(name);
      return true;
    } catch (const key_not_found&) {
      return false;
    }
  }

  std::shared_ptr<keymaster> keys_;
};

TEST_F(KeymasterTest, TimeStampsNewerThanStoredCallBack) {
  struct Case {
    std::uint64_t stored;
    std::string document;
    bool newer;
  };
  const Case cases[] = {
      {3, R"({"lastModified": 5})", true},
      {3, R"({"lastModified": 3})", false},
      {5, R"({"lastModified": 5.9})", false},
      {4, R"({"lastModified": 5.9})", true},
      {5, R"({"lastModified": 4294967301})", false},
      {4, R"({"lastModified": 4294967301})", true},
      {0, R"({"lastModified": true})", true},
      // Nothing to compare: the job still counts as done and the batch ends.
      {0, R"({"lastModified": "9"})", false},
      {0, R"({"other": 9})", false},
      {0, R"(not json)", false},
      // A usable time stamp beside a member nested one level over the limit, or far enough to break
      // a recursive copy, or beside a number beyond a double: the document is refused whole.
      {0, R"({"lastModified": 5, "x": )" + std::string(64, '[') + std::string(64, ']') + "}", false},
      {0, R"({"lastModified": 5, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {0, R"({"lastModified": 5, "x": 1e999})", false},
  };
  keys_->add_access_group("g");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 60) + " against " + std::to_string(c.stored));
    ASSERT_TRUE(storage_->set_additional_group_last_modified("g", c.stored));
    server_.set(iat_path("g"), Answer{.body = c.document});
    const auto newer = check();
    if (c.newer) {
      EXPECT_EQ(newer, (std::vector<access_group_def>{{"g", ""}}));
    } else {
      EXPECT_TRUE(newer.empty());
    }
  }
  EXPECT_TRUE(context_->errors().empty());
}

TEST_F(KeymasterTest, TheBuildGroupIsAskedWithItsBuildAndKeyDocumentsCarryNoHeaders) {
  keys_->add_build_group("100", "app");
  keys_->add_access_group("b");
  keys_->add_access_group("a");
  EXPECT_EQ(keys_->get_access_group_uuids(), (std::vector<std::string>{"a", "b"}));
  for (const char* group : {"app", "a", "b"}) server_.set(iat_path(group), Answer{.body = R"({"lastModified": 1})"});
  const auto newer = check("100");
  EXPECT_EQ(newer.size(), 3u);
  EXPECT_NE(std::find(newer.begin(), newer.end(), access_group_def{"app", "100"}), newer.end());
  EXPECT_NE(std::find(newer.begin(), newer.end(), access_group_def{"a", ""}), newer.end());
  EXPECT_FALSE(server_.requests_for(iat_path("app")).at(0).has_header("norv-install-id"));
}

TEST_F(KeymasterTest, ContentWithAnEqualTimeStampIsTakenOnlyWhileKeysJsonIsMissing) {
  keys_->add_access_group("g");
  ASSERT_TRUE(storage_->set_additional_group_last_modified("g", 7));
  server_.set(content_path("g"), Answer{.body = content("g", 7, "k1")});

  // keys.json exists: an equal time stamp is not newer.
  updates::AccessGroup other;
  other.set_access_group("other");
  auto* key = other.add_keys();
  key->set_name("old");
  key->set_key("b2xk");
  storage_->add_keys(other);
  ASSERT_FALSE(storage_->are_keys_json_missing());
  EXPECT_FALSE(fetch_keys({{"g", ""}}));
  EXPECT_FALSE(has_key("k1"));

  // Without keys.json the keys are taken whatever the time stamps say.
  keys_->set_additional_groups_uuids({"g"});  // also a no-op on the keys
  storage_->clear_keys();
  ASSERT_TRUE(storage_->are_keys_json_missing());
  EXPECT_TRUE(fetch_keys({{"g", ""}}));
  EXPECT_TRUE(has_key("k1"));
  EXPECT_EQ(storage_->get_additional_group("g").lastModified, 7u);

  // A newer time stamp is taken while keys.json exists.
  server_.set(content_path("g"), Answer{.body = content("g", 8, "k2")});
  EXPECT_TRUE(fetch_keys({{"g", ""}}));
  EXPECT_TRUE(has_key("k2"));
  EXPECT_EQ(storage_->get_additional_group("g").lastModified, 8u);
  EXPECT_TRUE(context_->errors().empty());
}

TEST_F(KeymasterTest, KeyDocumentsThatBringNoKeysAreReported) {
  keys_->add_access_group("g");
  struct Case {
    Answer answer;
    std::pair<std::int32_t, std::string> error;
  };
  const Case cases[] = {
      {Answer{.body = R"({"accessGroup": "g", "lastModified": "9", "keys": []})"}, {702, "Empty keys for group g"}},
      // A member the record does not define: the conversion fails and leaves the record empty.
      {Answer{.body = R"({"accessGroup": "g", "extra": 1, "keys": [{"name": "k"}]})"}, {702, "Empty keys for group "}},
      {Answer{.body = ""},
       {700, "Received empty contents for url: " + url(content_path("g"))}},
      // A group that is no longer listed: the keymaster throws, the job reports it.
      {Answer{.body = R"({"accessGroup": "gone", "lastModified": "9", "keys": [{"name": "k"}]})"},
       {601, "Exception while parsing update content: Can't find access group gone!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    server_.set(content_path("g"), c.answer);
    const auto before = context_->errors().size();
    EXPECT_FALSE(fetch_keys({{"g", ""}}));
    const auto errors = context_->errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back(), c.error);
  }
  const auto events = context_->handler->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.text == "keymaster_checker: Empty keys for group g"; }));
}

TEST_F(KeymasterTest, RemovingAnAdditionalGroupClearsKeysAndTimeStamps) {
  updates::Depository current;
  current.set_build_id("100");
  storage_->store_next_depository(current);
  storage_->promote_next_to_current();
  keys_->add_build_group("100", "app");
  storage_->set_application_group({"app", 9});
  for (const char* group : {"g1", "g2", "g3"}) {
    keys_->add_access_group(group);
    ASSERT_TRUE(storage_->set_additional_group_last_modified(group, 5));
  }
  updates::AccessGroup group;
  group.set_access_group("g1");
  group.add_keys()->set_name("k");
  storage_->add_keys(group);

  // The same list, in another order and with a double: nothing is lost.
  keys_->set_additional_groups_uuids({"g3", "g1", "g2", "g1"});
  EXPECT_EQ(storage_->get_additional_groups(), (std::map<std::string, std::uint64_t>{{"g1", 5}, {"g2", 5}, {"g3", 5}}));
  EXPECT_TRUE(has_key("k"));

  // One group fewer: every time stamp the next check compares against starts again at 0.
  keys_->set_additional_groups_uuids({"g1", "g3", "g4"});
  EXPECT_EQ(storage_->get_additional_groups(), (std::map<std::string, std::uint64_t>{{"g1", 0}, {"g3", 0}, {"g4", 0}}));
  EXPECT_EQ(storage_->get_application_group("app").lastModified, 0u);
  EXPECT_FALSE(has_key("k"));
  EXPECT_TRUE(storage_->are_keys_json_missing());
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Access group g2 was removed from the additional groups, all keys will be cleared\n"));
}

TEST_F(KeymasterTest, ABatchLeavesTheKeymasterAfterItsLastJob) {
  for (const char* group : {"a", "b", "c"}) keys_->add_access_group(group);
  server_.set("/update.json", Answer{.silent = true});
  server_.set(iat_path("c"), Answer{.silent = true});
  auto group = std::make_shared<check_download_group>(downloader_, context_);
  ASSERT_TRUE(group->prepare_jobs(url("/update.json"), "", keys_, {}));
  EXPECT_EQ(keys_->checker_count(), 1u);
  group->start();
  ASSERT_TRUE(server_.wait_for_requests(4));
  // While the update document still downloads, no second check is prepared.
  EXPECT_FALSE(group->prepare_jobs(url("/update.json"), "", keys_, {}));
  EXPECT_EQ(keys_->checker_count(), 1u);  // "c" has not answered
  group->cancel();
  // The aborted jobs still count as done with their checker; the cancelled group reports nothing.
  ASSERT_TRUE(WaitUntil([&] { return keys_->checker_count() == 0; }));
  EXPECT_TRUE(context_->check_results().empty());
}

TEST_F(KeymasterTest, NothingToAskCreatesNoBatch) {
  auto group = std::make_shared<check_download_group>(downloader_, context_);
  ASSERT_TRUE(group->prepare_jobs(url("/update.json"), "100", keys_, {}));
  EXPECT_EQ(keys_->checker_count(), 0u);
  try {
    keymaster no_storage(nullptr, {});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Null storage");
  }
}

}  // namespace
}  // namespace norv::pipeline::test
