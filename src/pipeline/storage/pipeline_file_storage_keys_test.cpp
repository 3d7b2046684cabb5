// keys.json: the merge rule, the loads and saves, and whether the keys must be fetched again.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/storage/storage_test_support.h"

namespace norv::pipeline::testing {
namespace {

using spdlog::level::debug;
using spdlog::level::err;

// The version is 1 for each key built here, so keys differ only in name, time stamp and material.
updates::Key make_key(const std::string& name, std::uint64_t last_modified, const std::string& material) {
  updates::Key key;
  key.set_name(name);
  key.set_version(1);
  key.set_last_modified(last_modified);
  key.set_key(material);
  return key;
}

// The group gets an id and a time stamp of its own, 99, so a test can tell whether they leak into
// keys.json. Keys are appended in list order, which decides between two of one name and equal time
// stamp.
updates::AccessGroup group_of(std::initializer_list<updates::Key> keys) {
  updates::AccessGroup group;
  group.set_access_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
  group.set_last_modified(99);
  for (const auto& key : keys) *group.add_keys() = key;
  return group;
}

using KeysTest = StorageTest;

TEST_F(KeysTest, ANewerStoredKeyStaysAndAnEqualOrOlderOneIsReplaced) {
  auto storage = prepared_storage();
  storage->add_keys(group_of({make_key("k", 7, "seven")}));

  // With the file gone, finding it again after the next add_keys proves that call wrote it.
  std::filesystem::remove(data("keys.json"));
  storage->add_keys(group_of({make_key("k", 5, "five")}));
  EXPECT_EQ(storage->get_key("k").key(), "seven");
  EXPECT_TRUE(data_exists("keys.json"));  // rewritten although nothing changed

  testing_support::LogCapture log;
  // The stored key survives only when strictly newer: 5 against 7 lost above, 7 against 7 replaces
  // the material here.
  storage->add_keys(group_of({make_key("k", 7, "seven-again")}));
  EXPECT_EQ(storage->get_key("k").key(), "seven-again");
  EXPECT_TRUE(log.contains(debug, "Adding new key 'k'."));

  // Two keys of one name in one group with equal time stamps: the second wins.
  storage->add_keys(group_of({make_key("j", 3, "first"), make_key("j", 3, "second")}));
  EXPECT_EQ(storage->get_key("j").key(), "second");

  // The file carries every key and reloads into the same map.
  const auto saved = nlohmann::json::parse(read_data("keys.json"));
  // Both keys named j count as one, which with k makes two.
  ASSERT_EQ(saved["keys"].size(), 2u);
  // j is listed before k although k was added first. The time stamp is a string because protobuf's
  // JSON mapping prints 64-bit integers that way, while the version stays a number.
  EXPECT_EQ(saved["keys"][0], nlohmann::json::parse(R"({"key": "second", "lastModified": "3", "name": "j",
                                                        "version": 1})"));
  // The added groups' id and their 99 are not carried over: only the keys are merged, and the
  // header keeps its defaults.
  EXPECT_EQ(saved["accessGroup"], "");
  EXPECT_EQ(saved["lastModified"], "0");
  // A second storage has nothing in memory from the first, so its answers must come from the file.
  auto reloaded = prepared_storage();
  EXPECT_EQ(reloaded->get_key("k").key(), "seven-again");
  EXPECT_EQ(reloaded->get_key("j").last_modified(), 3u);
  EXPECT_FALSE(reloaded->are_keys_json_missing());
}

TEST_F(KeysTest, ClearKeysWritesAnEmptyListAndTheKeysAreMissingAgain) {
  auto storage = prepared_storage();
  storage->add_keys(group_of({make_key("k1", 1, "material")}));
  storage->clear_keys();
  // Compared as text, so indentation and member order count as well as the values.
  EXPECT_EQ(read_data("keys.json"), [] {
    return std::string("{\n  \"accessGroup\": \"\",\n  \"keys\": [],\n  \"lastModified\": \"0\"\n}");
  }());
  // Both sources must be empty for this: memory was cleared, and the file that is then consulted
  // lists no key.
  EXPECT_TRUE(storage->are_keys_json_missing());
  try {
    storage->get_key("k1");
    ADD_FAILURE() << "no exception";
  } catch (const key_not_found& error) {
    EXPECT_EQ(std::string(error.what()), "Key k1 not found");
    // Handlers written for storage_error must go on catching a failed key look-up.
    static_assert(std::is_base_of_v<storage_error, key_not_found>);
  }
}

TEST_F(KeysTest, WhetherKeysJsonIsMissing) {
  // What counts is whether "keys" holds something, not whether it converts: the number 5 is not
  // empty, so it passes as present, while a top-level array has no such member and reads as
  // missing.
  struct {
    const char* label;
    std::string content;  // empty: no file
    bool missing;
    std::string log_line;  // expected (prefix) at the given level, or empty
    spdlog::level::level_enum level;
  } const cases[] = {
      {"no file", "", true, "keys.json content is either not available or empty.", debug},
      {"empty list", R"({"keys": []})", true, "", debug},
      {"no keys member", R"({"accessGroup": "x"})", true, "", debug},
      {"top-level array", R"([{"keys": [1]}])", true, "", debug},
      {"keys not an array", R"({"keys": 5})", false, "keys.json has valid keys and reloaded.", debug},
      {"one key", R"({"keys": [{"name": "k"}]})", false, "keys.json has valid keys and reloaded.", debug},
      {"not JSON", "{\"keys\": [", true, "Failed to parse keys.json file: ", err},
  };
  // One storage serves all rows, so they also show that the check leaves no key in memory: the
  // broken text after the one-key row still reads as missing.
  auto storage = prepared_storage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(data("keys.json"));
    if (!c.content.empty()) write_data("keys.json", c.content);
    testing_support::LogCapture log;
    EXPECT_EQ(storage->are_keys_json_missing(), c.missing);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.contains_prefix(c.level, c.log_line));
    }
  }
  // A key in memory answers without reading the file.
  storage->add_keys(group_of({make_key("k", 1, "m")}));
  // Read from the file, this text would give true, so the false below can only come from memory.
  write_data("keys.json", "not json");
  EXPECT_FALSE(storage->are_keys_json_missing());
  EXPECT_TRUE(log_.contains(debug, "Keys are already loaded, not missing."));
}

TEST_F(KeysTest, AMissingOrBrokenKeysJsonLoadsNothing) {
  const std::string error_line = "Failed to load keys from file: " + data("keys.json").string();
  prepared_storage();
  EXPECT_TRUE(log_.contains(err, error_line));

  // This is valid JSON, but "many" does not convert to a number, so the load fails at the
  // conversion and not at the parse.
  write_data("keys.json", R"({"keys": [{"name": "k", "lastModified": "many"}]})");
  auto storage = prepared_storage();
  // One line is from the missing file above, the other from this failed conversion.
  EXPECT_EQ(count(err, error_line), 2u);
  EXPECT_THROW(storage->get_key("k"), key_not_found);
  EXPECT_TRUE(storage->are_keys_json_missing() == false);  // the file lists a key, so it is not "missing"
}

}  // namespace
}  // namespace norv::pipeline::testing
