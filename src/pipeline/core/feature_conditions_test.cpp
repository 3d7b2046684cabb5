/*
 * Checks how conditions are judged and what filtering does to a stored build. Two table tests call
 * the region and item checks directly, without storage. The fixture then stores a CURRENT build
 * 100 and a NEXT build 101, filters the latter, and compares the remaining depots, the calls
 * recorded by the two hooks and the folders left on disk. A last test covers the path rules of
 * depot_folders.h.
 */
#include "pipeline/core/feature_conditions.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/core/depot_folders.h"
#include "pipeline/storage/storage_test_support.h"

namespace norv::pipeline {
namespace {

using testing::make_depository;
using testing::make_depot;
using State = updates::Depot_State;
namespace fs = std::filesystem;

updates::RegionCondition region_condition(updates::RegionCondition_ConditionType type,
                                          std::vector<std::string> codes) {
  updates::RegionCondition condition;
  condition.set_type(type);
  for (auto& code : codes) condition.add_codes(code);
  return condition;
}

TEST(CheckRegionValid, AllowAndRestrictListsIgnoringCase) {
  using T = updates::RegionCondition_ConditionType;
  struct Case {
    T type;
    std::vector<std::string> codes;
    std::string region;
    bool valid;
  };
  // An empty list separates the two types: ALLOW with no codes admits no region, RESTRICT with no
  // codes blocks none. The last row casts 7, a value outside the types named above it, to show
  // that an unknown type fails even though "CN" matches "cn".
  const std::vector<Case> cases = {
      {updates::RegionCondition_ConditionType_ALLOW, {"CN"}, "cn", true},
      {updates::RegionCondition_ConditionType_ALLOW, {"US", "DE"}, "cn", false},
      {updates::RegionCondition_ConditionType_ALLOW, {}, "cn", false},
      {updates::RegionCondition_ConditionType_RESTRICT, {"CN"}, "cn", false},
      {updates::RegionCondition_ConditionType_RESTRICT, {"CN"}, "DE", true},
      {updates::RegionCondition_ConditionType_RESTRICT, {}, "cn", true},
      {updates::RegionCondition_ConditionType_INVALID, {"CN"}, "cn", false},
      {static_cast<T>(7), {"CN"}, "cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.region);
    EXPECT_EQ(check_region_valid(c.region, region_condition(c.type, c.codes)), c.valid);
  }
}

TEST(CheckConditionsValid, FlagPlatformAndRegion) {
  const std::map<std::string, bool> flags = {{"on_flag", true}, {"off_flag", false}};
  // Sets both the flag name and its default, so a row can make them disagree: flagged("off_flag",
  // true) finds false in `flags` and must fail despite the default. The setter ends in an
  // underscore because `default` is a C++ keyword.
  auto flagged = [](const std::string& flag, bool fallback) {
    updates::FeatureConfig_Item item;
    item.mutable_conditions()->mutable_flag_must_be_enabled()->set_flag(flag);
    item.mutable_conditions()->mutable_flag_must_be_enabled()->set_default_(fallback);
    return item;
  };
  auto on_platform = [](updates::FeatureConditions_Platform platform) {
    updates::FeatureConfig_Item item;
    item.mutable_conditions()->set_platform_only(platform);
    return item;
  };
  // Allows CN only, so it fails for the "DE" used with the whole table and passes for the "cn"
  // checked after it.
  updates::FeatureConfig_Item in_cn;
  *in_cn.mutable_conditions()->mutable_region() =
      region_condition(updates::RegionCondition_ConditionType_ALLOW, {"CN"});

  struct Case {
    std::string label;
    updates::FeatureConfig_Item item;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"no conditions", updates::FeatureConfig_Item{}, true},
      {"unknown flag, default off", flagged("missing", false), false},
      {"unknown flag, default on", flagged("missing", true), true},
      {"flag on beats default off", flagged("on_flag", false), true},
      {"flag off beats default on", flagged("off_flag", true), false},
      {"any", on_platform(updates::FeatureConditions_Platform_any), true},
      {"win", on_platform(updates::FeatureConditions_Platform_win), true},
      {"osx", on_platform(updates::FeatureConditions_Platform_osx), false},
      {"region allowed elsewhere", in_cn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_conditions_valid(c.item, "DE", flags), c.valid);
  }
  EXPECT_TRUE(check_conditions_valid(in_cn, "cn", flags));
}

class FeatureConditionsTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage_ = make_storage();
    storage_->store_next_depository(make_depository("100", {make_depot("D1", State::Depot_State_PRESENT)}));
    storage_->promote_next_to_current();
  }

  // NEXT build 101 with a features_config depot in `config_state` whose folder holds `json`
  // (no file when empty), D1, D2 (unpacked), D3 depending on D2, and `Outside` whose stored
  // folder lies outside the depots folder.
  void set_next(State config_state, const std::string& json) {
    // The folder is made even without a file, so an empty `json` tests a missing features.json and
    // not a missing folder.
    const fs::path config_folder = data("depots/101/features_config");
    fs::create_directories(config_folder);
    if (!json.empty()) std::ofstream(config_folder / "features.json") << json;
    d2_folder_ = data("depots/101/D2");
    fs::create_directories(d2_folder_);
    std::ofstream(d2_folder_ / "file.bin") << "payload";
    outside_folder_ = root_ / "elsewhere";
    fs::create_directories(outside_folder_);

    auto config = make_depot(kFeaturesConfigDepot, config_state);
    config.set_local_folder(config_folder.string());
    auto d2 = make_depot("D2", State::Depot_State_PRESENT);
    d2.set_local_folder(d2_folder_.string());
    auto d3 = make_depot("D3", State::Depot_State_ABSENT);
    d3.add_depends_on("D2");
    auto outside = make_depot("Outside", State::Depot_State_PRESENT);
    outside.set_local_folder(outside_folder_.string());
    storage_->store_next_depository(
        make_depository("101", {config, make_depot("D1", State::Depot_State_ABSENT), d2, d3, outside}));
  }

  // Returns a new object on every call, all sharing storage_. The hooks capture the fixture
  // through `this`, so the object must not outlive the test. Errors are joined as "800 message" to
  // compare code and text in one string.
  feature_conditions conditions() {
    return feature_conditions(
        storage_, testing::make_configuration(data_folder().string()),
        [this](const std::string& mac) { removed_macs_.push_back(mac); },
        [this](std::int32_t code, const std::string& message) {
          errors_.push_back(std::to_string(code) + " " + message);
        });
  }

  std::vector<std::string> next_depot_names() const {
    std::vector<std::string> names;
    for (const auto& depot : storage_->get_depots("101")) names.push_back(depot.name());
    return names;
  }

  std::shared_ptr<pipeline_file_storage> storage_;
  fs::path d2_folder_;
  fs::path outside_folder_;
  std::vector<std::string> removed_macs_;
  std::vector<std::string> errors_;
};

TEST_F(FeatureConditionsTest, FailingItemsDropTheirDepotsDependenciesCacheAndFilesInsideDepotsOnly) {
  // Each item tests one outcome. "mac-only" fails by platform and drops D2, while "nope" names no
  // depot of the build and must be skipped without an error. "german" holds, which needs the test
  // configuration's region to match "de", so D1 stays. "beta" falls to its default, false, so
  // Outside goes. "unknown field" must not make the parse fail, or nothing would be filtered.
  set_next(State::Depot_State_PRESENT, R"({"configurations": [
      {"name": "mac-only", "conditions": {"platformOnly": "osx"}, "actions": {"conditionalDepots": ["D2", "nope"]}},
      {"name": "german", "conditions": {"region": {"type": "ALLOW", "codes": ["de"]}},
       "actions": {"conditionalDepots": ["D1"]}},
      {"name": "beta", "conditions": {"flagMustBeEnabled": {"flag": "beta", "default": false}},
       "actions": {"conditionalDepots": ["Outside"], "addFeatureFlags": ["x"]}},
      {"name": "unknown field", "somethingNew": 1}]})");

  EXPECT_TRUE(conditions().filter_depository_by_conditions(updates::Depot_Usage_NEXT));

  EXPECT_EQ(next_depot_names(), (std::vector<std::string>{kFeaturesConfigDepot, "D1", "D3"}));
  // D3 survives, but its link to the dropped D2 must go, or it would depend on a depot the build
  // no longer has.
  EXPECT_TRUE(storage_->get_depot("101", "D3").depends_on().empty());
  // Cached capsules go in item order, and Outside loses its capsule even though its folder is
  // kept.
  EXPECT_EQ(removed_macs_, (std::vector<std::string>{"mac-D2", "mac-Outside"}));
  EXPECT_FALSE(fs::exists(d2_folder_));
  EXPECT_TRUE(fs::exists(outside_folder_)) << "a stored folder outside <data>/depots is never deleted";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FeatureConditionsTest, UnreadableConfigurationSets800AndFiltersNothing) {
  struct Case {
    std::string label;
    State state;
    std::string json;
    std::string error;
  };
  // In the last row the JSON is valid, so the ABSENT state alone must cause the failure, and it
  // has its own message.
  const std::vector<Case> cases = {
      {"missing file", State::Depot_State_PRESENT, "",
       "800 An error occurred while parsing features config file!"},
      {"not json", State::Depot_State_PRESENT, "{\"configurations\": [",
       "800 An error occurred while parsing features config file!"},
      {"depot not present", State::Depot_State_ABSENT, "{}",
       "800 Depository misses `features_config` depot!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the files of the previous row, since a features.json left there would hide a missing
    // one.
    fs::remove_all(data("depots"));
    errors_.clear();
    set_next(c.state, c.json);
    EXPECT_FALSE(conditions().filter_depository_by_conditions(updates::Depot_Usage_NEXT));
    EXPECT_EQ(errors_, std::vector<std::string>{c.error});
    EXPECT_EQ(next_depot_names().size(), 5u);
    EXPECT_TRUE(fs::exists(d2_folder_));
  }
}

TEST_F(FeatureConditionsTest, DepositoryWithoutFeaturesConfigHasNoConditions) {
  storage_->store_next_depository(make_depository("101", {make_depot("D1", State::Depot_State_ABSENT)}));
  updates::FeatureConfig config;
  EXPECT_EQ(conditions().get_features_config(config, updates::Depot_Usage_NEXT),
            feature_conditions::read_outcome::no_depot);
  EXPECT_TRUE(conditions().filter_depository_by_conditions(updates::Depot_Usage_NEXT));
  EXPECT_EQ(next_depot_names(), std::vector<std::string>{"D1"});
  EXPECT_TRUE(errors_.empty());
}

TEST(DepotFolders, OnlySinglePathComponentsAndFoldersInsideDepots) {
  // The length 3 keeps the NUL inside the string; without it the text would end after "a" and be
  // an ordinary name. The 256 x's are one more than the 255 that common file systems allow in a
  // name.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), std::string(256, 'x')})
    EXPECT_FALSE(depot_folder("/data", "101", bad).has_value()) << bad;
  EXPECT_FALSE(depot_folder("/data", "../101", "D1").has_value());
  EXPECT_EQ(depot_folder("/data", "101", "D1").value(), fs::path("/data/depots/101/D1"));

  EXPECT_TRUE(lies_inside_depots("/data", "/data/depots/101/D1"));
  EXPECT_FALSE(lies_inside_depots("/data", "/data/depots"));
  // Starts with the depots path as text but resolves to /data/cache, so a plain prefix test would
  // accept it.
  EXPECT_FALSE(lies_inside_depots("/data", "/data/depots/../cache"));
  // Shares the characters "/data/depots" yet is a sibling folder, so whole path components must be
  // compared.
  EXPECT_FALSE(lies_inside_depots("/data", "/data/depots2/101"));
  EXPECT_FALSE(lies_inside_depots("/data", "/etc"));
}

}  // namespace
}  // namespace norv::pipeline
