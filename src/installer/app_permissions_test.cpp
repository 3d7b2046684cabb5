// The app permissions store over a real "app_permissions.json" in a fresh system root: the exact
// text it writes, what it loads and refuses, failed writes with their crash reports, and
// concurrent writes.

#include "installer/app_permissions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "standins/faults.h"
#include "testing/crash_report_outbox.h"
#include "installer/file_store_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::app_permissions {
namespace {

using spdlog::level::err;

// Every getter, in field order, with the field's name.
struct getter_entry {
  const char* name;
  bool (app_permissions_impl::*get)();
};
// The order matters: the write test builds its expected file from this table, and refused()
// returns names in this order.
const getter_entry kGetters[] = {
    {"analytics", &app_permissions_impl::get_analytics},
    {"flow", &app_permissions_impl::get_flow},
    {"sso", &app_permissions_impl::get_sso},
    {"update", &app_permissions_impl::get_update},
    {"backlight", &app_permissions_impl::get_backlight},
    {"norvvoice", &app_permissions_impl::get_norvvoice},
    {"dfu", &app_permissions_impl::get_dfu},
    {"quisterra", &app_permissions_impl::get_quisterra},
    {"device_recommendation", &app_permissions_impl::get_device_recommendation},
    {"pellomar", &app_permissions_impl::get_pellomar},
    {"trisella", &app_permissions_impl::get_trisella},
};

// Each test has a store of its own instead of the process-wide one, so no permission set by one
// test is seen by the next.
class AppPermissions : public testing_support::SystemRootTest {
 protected:
  std::string file() const { return norv::paths::app_permissions_path(); }
  void put(const std::string& text) {
    // write_file is given a path relative to the root, while file() includes the root, so the root
    // is taken off first.
    root_.write_file(std::filesystem::relative(file(), root_.path()), text);
  }
  std::string on_disk() const {
    // Binary, so that comparisons see the exact bytes. A missing file reads as an empty text.
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The names of the fields whose getter answers false.
  std::vector<std::string> refused(app_permissions_impl& store) const {
    std::vector<std::string> names;
    for (const auto& g : kGetters)
      if (!(store.*g.get)()) names.push_back(g.name);
    return names;
  }
  // Sets the eleven fields in the setters' own order; the odd fields (by number) to false.
  static void set_all(app_permissions_impl& store) {
    store.set_analytics(false);
    store.set_flow(true);
    store.set_sso(false);
    store.set_update(true);
    // dfu is set before backlight here although it comes later in field order, so the expected
    // file also shows that the order of calls does not reach the disk.
    store.set_dfu(false);
    store.set_backlight(false);
    store.set_norvvoice(true);
    store.set_quisterra(true);
    store.set_device_recommendation(false);
    store.set_pellomar(true);
    store.set_trisella(false);
  }

  app_permissions_impl store_;
  testing_support::LogCapture log_;
  testing_support::CrashReportOutbox reports_;
};

// A message with no fields prints as an empty object, and each getter falls back to true. As no
// earlier file was there, the write leaves no ".backup" beside it.
TEST_F(AppPermissions, NeverLoadedGrantsEverythingAndWritesAnEmptyObject) {
  EXPECT_TRUE(refused(store_).empty());
  EXPECT_TRUE(store_.write_to_disk());
  EXPECT_EQ(on_disk(), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file()).replace_extension(".backup")));
}

TEST_F(AppPermissions, WritesAllElevenInFieldOrderFalseIncluded) {
  set_all(store_);
  ASSERT_TRUE(store_.write_to_disk());
  std::string expected = "{\n";
  // One value for each row of kGetters, by index: 0 is analytics, false, and 1 is flow, true.
  const bool values[] = {false, true, false, true, false, true, false, true, false, true, false};
  // Builds the printer's layout by hand, one space of indent per level. The first round adds
  // "analytics" with "value": false and ends in a comma; the last, trisella, ends without one.
  for (std::size_t i = 0; i < std::size(kGetters); ++i) {
    expected.append(" \"").append(kGetters[i].name).append("\": {\n  \"value\": ");
    expected.append(values[i] ? "true" : "false").append("\n }");
    expected.append(i + 1 < std::size(kGetters) ? ",\n" : "\n");
  }
  expected.append("}\n");
  EXPECT_EQ(on_disk(), expected);

  // A second store starts with an empty message, so what it refuses can only have come from the
  // file.
  app_permissions_impl other;
  ASSERT_TRUE(other.load_from_disk(false));
  EXPECT_EQ(refused(other), (std::vector<std::string>{"analytics", "sso", "backlight", "dfu",
                                                      "device_recommendation", "trisella"}));
}

TEST_F(AppPermissions, WhatAFileHoldsIsWhatLoads) {
  // Both spellings of a field name load. One unknown member, such as "camera", refuses the whole
  // file: the valid device_recommendation beside it is not taken over either, so nothing is left
  // refused. Cut-off JSON and an empty file end the same way.
  const struct {
    const char* text;
    bool loads;
    std::vector<std::string> refused;
  } cases[] = {
      {R"({"trisella": {"value": false}})", true, {"trisella"}},
      {R"({"deviceRecommendation": {"value": false}})", true, {"device_recommendation"}},
      {R"({"flow": {}})", true, {"flow"}},  // present without a value: false
      {R"({"device_recommendation": {"value": false}, "camera": {"value": false}})", false, {}},
      {R"({"sso": {"value": false, "why": 1}})", false, {}},
      {R"({"sso": {"value": fal)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // If the old message survived a load, good or bad, "pellomar" would show up among the refused
    // names below.
    store_.set_pellomar(false);  // whatever happens, the load replaces the message
    put(c.text);
    EXPECT_EQ(store_.load_from_disk(true), c.loads) << c.text;
    EXPECT_EQ(refused(store_), c.refused) << c.text;
  }
}

TEST_F(AppPermissions, ARefusedFileIsLoggedAndReportedTwice) {
  reports_.start();
  put(R"({"camera": {"value": false}})");
  EXPECT_FALSE(store_.load_from_disk(false));
  // Once by the reader's check and once by the parse of the empty text it then yields.
  EXPECT_EQ(log_.matching("App permissions read failed - read has invalid json message - ").size(), 2u);
  const auto reports = reports_.messages("app_permissions");
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports)
    EXPECT_EQ(report.rfind("error: read has invalid json message - ", 0), 0u) << report;
  // The check sees the real text and names the unknown member; the second report is about an empty
  // text, so it is enough that one of the two mentions "camera".
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                          [](const std::string& r) { return r.find("camera") != std::string::npos; }));
}

TEST_F(AppPermissions, LoadForceAndInvalidate) {
  put(R"({"flow": {"value": false}})");
  ASSERT_TRUE(store_.load_from_disk(false));
  store_.set_flow(true);
  put(R"({"sso": {"value": false}})");
  EXPECT_TRUE(store_.load_from_disk(false));  // already loaded: the file is not read
  // The flow set to true in memory hides the stored refusal, and the sso refusal now in the file
  // has not been read.
  EXPECT_TRUE(refused(store_).empty());
  EXPECT_TRUE(store_.load_from_disk(true));  // the unwritten change is dropped
  EXPECT_EQ(refused(store_), std::vector<std::string>{"sso"});

  store_.invalidate();
  EXPECT_EQ(refused(store_), std::vector<std::string>{"sso"});  // still answers from memory
  std::filesystem::remove(file());
  // After invalidate() an unforced load goes to the file again. It is gone, so the load fails and
  // clears the message: sso, refused a moment ago, counts as granted once more.
  EXPECT_FALSE(store_.load_from_disk(false));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "The app_permissions file does not exist yet.\n"));
  EXPECT_TRUE(refused(store_).empty());
}

TEST_F(AppPermissions, FailedWritesReportTheirKind) {
  reports_.start();
  put(R"({"flow": {"value": true}})");
  // Memory now differs from the file, so the checks after the loop can tell whether the old text
  // stayed or the new one was written.
  store_.set_flow(false);
  const struct {
    const char* why;
    bool read_only;
    bool low_space;
    const char* line;
    const char* report;
  } cases[] = {
      {"rename over a read-only file", true, false, "App permissions write failed - permissions error\n",
       "error: Could not write app permissions: 1"},
      {"rename over a writable file", false, false, "App permissions write failed - unknown error\n",
       "error: Could not write app permissions: 0"},
      {"volume almost full", false, true, "App permissions write failed - low disk space\n",
       "info: Could not write app permissions: 2"},
  };
  for (const auto& c : cases) {
    // Both rename cases meet the same fault; only the file's mode separates "permissions error"
    // from "unknown error".
    if (c.read_only) ::chmod(file().c_str(), 0444);
    {
      // The handles live only in this block, so each case arms its own faults and the final write
      // succeeds.
      std::vector<standins::faults::armed> faults;
      if (c.low_space) {
        faults.push_back(standins::faults::arm(standins::faults::fs_write, {}));
        // The failed write alone does not say why; 1024 bytes of free space make it count as low
        // disk space.
        faults.push_back(standins::faults::arm(standins::faults::fs_free_space, {.value = 1024}));
      } else {
        faults.push_back(standins::faults::arm(standins::faults::file_rename, {}));
      }
      EXPECT_FALSE(store_.write_to_disk()) << c.why;
    }
    ::chmod(file().c_str(), 0644);
    EXPECT_TRUE(log_.contains(err, c.line)) << c.why;
    const auto reports = reports_.messages("app_permissions");
    EXPECT_NE(std::find(reports.begin(), reports.end(), c.report), reports.end()) << c.why;
  }
  // Three failed writes have left the old file byte for byte, still in the compact form that put()
  // gave it.
  EXPECT_EQ(on_disk(), R"({"flow": {"value": true}})");
  // The change was kept in memory through the failures, so a plain retry writes it.
  EXPECT_TRUE(store_.write_to_disk());
  EXPECT_EQ(on_disk(), "{\n \"flow\": {\n  \"value\": false\n }\n}\n");
}

// Two stores write two different messages to the one file at once, many times: the file always
// holds one of them whole.
TEST_F(AppPermissions, ConcurrentWritesNeverInterleave) {
  // Separate objects, each with its own message and its own file_store, share nothing here but the
  // path.
  app_permissions_impl second;
  store_.set_sso(false);
  second.set_trisella(true);
  // Only fields that were set are printed, so the two texts name different fields and have
  // different lengths; a mixture of them would equal neither.
  const std::string one = "{\n \"sso\": {\n  \"value\": false\n }\n}\n";
  const std::string two = "{\n \"trisella\": {\n  \"value\": true\n }\n}\n";

  norv::installer::testing::ExpectConcurrentWritesNeverInterleave(store_, second, one, two,
                                                                  [this] { return on_disk(); });
}

TEST_F(AppPermissions, ProcessStoreIsOne) {
  // Callers of the interface and callers of the class must reach the same object, or a change made
  // through one would be missing from the other.
  EXPECT_EQ(&get_app_permissions(), &app_permissions_impl::instance());
}

}  // namespace
}  // namespace norv::app_permissions
