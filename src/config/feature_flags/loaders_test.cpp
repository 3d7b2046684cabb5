/*
 * Runs the loaders against files in a temporary root and checks the flags and log entries that
 * result. Each test starts with an empty store, feeds it through parse, load_path, load_json or
 * the whole start-up sequence, then reads it back. Captured log messages tell a source that was
 * skipped with a report from one ignored quietly.
 */
#include "config/feature_flags/loaders.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "config/feature_flags/features.h"
#include "platform/paths/paths.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace {

using norv::util::feature_flags::features;
using norv::util::feature_flags::json_loader;
using norv::util::feature_flags::list_loader;
using norv::util::feature_flags::load_feature_flags;

class FeatureLoaders : public testing_support::SystemRootTest {
 protected:
  // parse_lines and the JSON loader need a live store, so one is created here, after dropping
  // whatever an earlier test left.
  void SetUp() override {
    features::destroy();
    features::create_if_absent();
  }
  void TearDown() override { features::destroy(); }

  features& store() { return *features::instance(); }
  void parse(const std::string& text) {
    std::istringstream input(text);
    list_loader::parse_lines(input);
  }
  std::string folder(const std::string& relative) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path);
    return path.string();
  }
  void load_json(const std::string& content) {
    const auto path = root_.write_file("features_cache.json", content);
    json_loader().load(path.string());
  }

  testing_support::LogCapture log_;
};

TEST_F(FeatureLoaders, LineGrammar) {
  struct Case {
    const char* line;
    const char* name;  // nullptr: the line is skipped
    bool value;
  };
  // Among the rejected names, "h" is a single character, "j9." ends with a dot, "k-10" holds a
  // hyphen, and a byte order mark puts a non-letter in front of "l11".
  const Case cases[] = {
      {"logging_enabled = TRUE", "logging_enabled", true},
      {"a1=On", "a1", true},
      {"b2 =yes\r", "b2", true},
      {"c3= 0", "c3", false},
      {"d4 = off  ", "d4", false},
      {"inner name.x = no", "inner name.x", false},
      {"Capital_Flag = 1", "Capital_Flag", true},
      {"e5 = 2", nullptr, false},
      {"f6 = true # comment", nullptr, false},
      {" g7 = true", nullptr, false},
      {"h = true", nullptr, false},
      {"_i8 = true", nullptr, false},
      {"j9. = true", nullptr, false},
      {"k-10 = true", nullptr, false},
      {"\xEF\xBB\xBFl11 = true", nullptr, false},
      {"[section]", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    // A fresh store per line, so the count below shows exactly what this one line set.
    features::destroy();
    features::create_if_absent();
    parse(c.line);
    const auto all = store().get_all();
    if (c.name == nullptr) {
      EXPECT_TRUE(all.empty()) << c.line;
    } else {
      ASSERT_EQ(all.size(), 1u) << c.line;
      EXPECT_EQ(all.begin()->first, c.name);
      EXPECT_EQ(all.begin()->second, c.value) << c.line;
    }
  }
}

TEST_F(FeatureLoaders, LinesOfAnyLengthAreMatchedAndTheFlagsAroundThemLoad) {
  // A backtracking regex needs time and stack in proportion to such lines.
  const std::string long_name = "a" + std::string(60000, 'b') + "c";
  // The x line has no equals sign; the y line has a valid name of 1,048,576 characters but no
  // known value word. Both are dropped, leaving before, the 60,002-character name and after: three
  // flags.
  parse("before = on\n" + long_name + " = 1\n" + std::string(1 << 20, 'x') + "\n" +
        std::string(1 << 20, 'y') + " = maybe\nafter = yes\n");
  const auto all = store().get_all();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(store().is_enabled("before", false));
  EXPECT_TRUE(store().is_enabled(long_name, false));
  EXPECT_TRUE(store().is_enabled("after", false));
}

TEST_F(FeatureLoaders, LaterLinesAndHigherFoldersWin) {
  parse("logging_enabled = 1\nlogging_enabled = off\nlast_line_without_lf = yes");
  EXPECT_FALSE(store().is_enabled("logging_enabled", true));
  EXPECT_TRUE(store().is_enabled("last_line_without_lf", false));

  root_.write_file("app/bin/norv_features.cfg", "logging_enabled = yes\nonly_deep = on\n");
  root_.write_file("app/norv_features.cfg", "logging_enabled = 0\n");
  list_loader("norv_features.cfg").load_path(folder("app/bin"), true);
  // app/bin is applied first and sets yes, then app sets 0; the default of true shows that the
  // false was stored.
  EXPECT_FALSE(store().is_enabled("logging_enabled", true));
  EXPECT_TRUE(store().is_enabled("only_deep", false));

  features::destroy();
  features::create_if_absent();
  list_loader("norv_features.cfg").load_path(folder("app/bin"), false);
  EXPECT_TRUE(store().is_enabled("logging_enabled", false));  // the folder above is not visited
}

TEST_F(FeatureLoaders, RelativeOrEmptyFoldersReadNothing) {
  root_.write_file("norv_features.cfg", "x1 = on\n");
  list_loader("norv_features.cfg").load_path("", true);
  // load_path enters its loop only for absolute paths, so neither call looks for a file.
  list_loader("norv_features.cfg").load_path("relative/folder", true);
  EXPECT_TRUE(store().get_all().empty());
}

TEST_F(FeatureLoaders, UntrustedListFilesAreSkippedWithAWarning) {
  const auto writable_file = root_.write_file("open_file/norv_features.cfg", "from_open_file = on\n");
  // Mode 0666 gives group and others write access to the file; below, 0777 does so for the folder
  // instead.
  chmod(writable_file.c_str(), 0666);
  root_.write_file("open_folder/norv_features.cfg", "from_open_folder = on\n");
  chmod((root_ / "open_folder").c_str(), 0777);
  const auto target = root_.write_file("target/real.cfg", "from_link = on\n");
  std::filesystem::create_directories(root_ / "linked");
  std::filesystem::create_symlink(target, root_ / "linked/norv_features.cfg");

  // Without recursion each call checks one folder, so the three cases give exactly three warnings.
  for (const char* name : {"open_file", "open_folder", "linked"})
    list_loader("norv_features.cfg").load_path(folder(name), false);
  EXPECT_TRUE(store().get_all().empty());
  EXPECT_EQ(log_.matching("Skipping feature flag file").size(), 3u);
}

TEST_F(FeatureLoaders, JsonListSwitchesNamesOnAndWinsOverListFiles) {
  parse("xdelta_enabled = 0\n");
  // Six elements, four of them strings; xdelta_enabled is already stored as false and is
  // overwritten, so the store ends with four names.
  load_json(R"({"region": "US", "featureFlags": ["xdelta_enabled", "device_enabled.", "", "With Blank", 7, null]})");
  EXPECT_TRUE(store().is_enabled("xdelta_enabled", false));
  EXPECT_TRUE(store().is_enabled("device_enabled.", false));
  EXPECT_TRUE(store().contains(""));
  EXPECT_TRUE(store().contains("With Blank"));
  EXPECT_EQ(store().get_all().size(), 4u);  // non-string elements are skipped
}

TEST_F(FeatureLoaders, JsonOfAnotherShapeIsIgnoredSilently) {
  // In turn: an empty list, a string in place of the array, a key in other letter case, and an
  // array at the top level.
  for (const char* json : {R"({"featureFlags": []})", R"({"featureFlags": "logging_enabled"})",
                           R"({"FeatureFlags": ["logging_enabled"]})", R"(["logging_enabled"])"}) {
    load_json(json);
  }
  EXPECT_TRUE(store().get_all().empty());
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(FeatureLoaders, BrokenOrMissingJsonIsLoggedAndKeepsListFlags) {
  parse("logging_enabled = on\n");
  // Empty text and a leading comment are both refused by the parser, so each gives one log entry.
  for (const char* json : {"", "// comment\n{}"}) load_json(json);
  EXPECT_EQ(log_.matching("Error occurred while parsing json:").size(), 2u);
  json_loader().load((root_ / "missing.json").string());
  EXPECT_EQ(log_.matching("Cannot load json features flags! '").size(), 1u);
  EXPECT_EQ(store().get_all().size(), 1u);
}

TEST_F(FeatureLoaders, StartUpLoadsIntoTheExistingStoreAndTheCachedListLast) {
  store().set("set_before", true);
  load_feature_flags();
  EXPECT_TRUE(store().is_enabled("set_before", false));
  // A count of one needs both that the cache file is absent and that no list file from the test
  // executable's folder upwards adds a flag.
  EXPECT_EQ(store().get_all().size(), 1u);
  ASSERT_EQ(log_.matching("Cannot load json features flags! '" + norv::paths::features_cache_path()).size(), 1u);

  // The path is made relative to the test root, as write_file takes paths below that root.
  root_.write_file(std::filesystem::path(norv::paths::features_cache_path()).lexically_relative(root_.path()),
                   R"({"featureFlags": ["xdelta_enabled"]})");
  load_feature_flags();
  EXPECT_TRUE(store().is_enabled("xdelta_enabled", false));
}

}  // namespace
