// groups.json: its exact form, reading it (first occurrence wins, invalid uuids dropped and
// reported, type errors), and which group operations save.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/application/service_settings.h"
#include "crash_reporting/sentry.h"
#include "crash_reporting/sentry_impl.h"
#include "pipeline/storage/storage_test_support.h"

namespace norv::pipeline::testing {
namespace {

using spdlog::level::err;
using json = nlohmann::json;

// Three uuids that the storage accepts. In byte order they stand A, C, B, which is not the order
// of their names.
constexpr const char* kGroupA = "0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10";
constexpr const char* kGroupB = "e41f0c6a-9b2d-4f7e-a8c3-5d6b7e8f9a01";
constexpr const char* kGroupC = "7d3e9a52-64b4-4c1b-8d0f-2a9c51e7b3f4";

class GroupsTest : public StorageTest {
 protected:
  // The hook set below captures this fixture, so the reporter has to be gone before the fixture
  // is. The call runs after every test, including those that never started the capture.
  void TearDown() override { norv::crash_reporting::sentry::destroy(); }

  // Crash-report events reach `events_` as JSON.
  void capture_crash_reports() {
    norv::crash_reporting::sentry::impl::settings setup;
    setup.backend = norv::configuration::settings::crash_report_dsn(
        norv::configuration::settings::crash_report_project::first);
    setup.opted_in = true;
    setup.sample_low = 0.0;  // every error event passes the sampling
    setup.sample_high = 0.0;
    // The hook also gets texts that are not events; those without an event_id are dropped, so the
    // tests can count on events_ holding events alone.
    setup.hook = [this](const std::string& text) {
      auto value = json::parse(text);
      if (value.contains("event_id")) events_.push_back(std::move(value));
    };
    norv::crash_reporting::sentry::create(
        std::make_unique<norv::crash_reporting::sentry::impl>(std::move(setup)))
        .get_impl()
        .initialize_sdk();
  }

  std::vector<json> events_;
};

TEST_F(GroupsTest, GroupsJsonHasItsExactFormWithoutInvalidUuids) {
  capture_crash_reports();
  auto storage = prepared_storage();
  // The largest 64-bit value shows that time stamps do not pass through a double, which would
  // round it to 2^64.
  storage->set_application_group({kGroupB, 18446744073709551615ULL});
  storage->set_application_group({kGroupA, 1717200000});
  storage->set_application_group({"not-a-uuid", 5});
  storage->add_additional_group(kGroupC);
  storage->set_build_group("1001", kGroupA);
  storage->set_build_group("1002", "not-a-uuid");
  // The saved file is compared byte for byte with a stored one, read in binary mode so that no
  // line ending is translated. Indentation, member order and the missing invalid group are thus
  // all checked at once.
  EXPECT_EQ(read_data("groups.json"), [] {
    std::ifstream in(std::string(NORV_PIPELINE_TESTDATA) + "/groups.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // Memory keeps the invalid group; only the file leaves it out, reporting it at every save.
  EXPECT_EQ(storage->get_application_group("not-a-uuid").lastModified, 5u);
  EXPECT_TRUE(log_.contains(err, "Skipping invalid group with uuid: 'not-a-uuid'"));
  // An ASSERT, because the lines below index the first event.
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0]["transaction"], "pipeline_storage");
  EXPECT_EQ(events_[0]["level"], "error");

  // A second storage on the same directory starts from the file, so what follows shows what
  // survived the save and not what memory held.
  auto reloaded = prepared_storage();
  EXPECT_EQ(reloaded->get_application_group(kGroupB).lastModified, 18446744073709551615ULL);
  EXPECT_EQ(reloaded->get_build_group("1001"), (access_group_entry{kGroupA, 1717200000}));
  EXPECT_EQ(reloaded->get_build_group_uuid("1002"), "not-a-uuid");
  EXPECT_EQ(reloaded->get_build_group("1002"), access_group_entry{});  // no such application group
  EXPECT_EQ(reloaded->get_application_group("not-a-uuid"), access_group_entry{});
  // The stamp is 0 because add_additional_group starts new groups there.
  EXPECT_EQ(reloaded->get_additional_groups(), (std::map<std::string, std::uint64_t>{{kGroupC, 0}}));
}

TEST_F(GroupsTest, ReadingSkipsInvalidUuidsOnceAndKeepsTheFirstOfDuplicates) {
  capture_crash_reports();
  // The duplicates differ in their stamps, 1 and 2, so the result tells which was kept. The stamp
  // 12.9 takes the floating-point path.
  write_data("groups.json", json{{"applicationGroups",
                                  {{{"uuid", "not-a-uuid"}, {"lastModified", 1}},
                                   {{"uuid", kGroupA}, {"lastModified", 1}},
                                   {{"uuid", kGroupA}, {"lastModified", 2}}}},
                                 {"additionalGroups", {{{"uuid", kGroupB}, {"lastModified", 12.9}}}}}
                                .dump());
  auto storage = prepared_storage();
  EXPECT_EQ(storage->get_application_group(kGroupA).lastModified, 1u);
  EXPECT_EQ(storage->get_application_group("not-a-uuid"), access_group_entry{});
  // Truncated toward zero, not rounded to 13.
  EXPECT_EQ(storage->get_additional_group(kGroupB).lastModified, 12u);
  // Once, because the entry is dropped while reading and never enters the map, where a save would
  // find and report it again.
  EXPECT_EQ(count(err, "Skipping invalid group with uuid: 'not-a-uuid'"), 1u);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["message"]["formatted"], "Skipping invalid group with uuid: 'not-a-uuid'");
}

TEST_F(GroupsTest, ATypeErrorEndsTheReadButKeepsTheListsReadBeforeIt) {
  // The start every failure line must have; the path in it ties the line to this file.
  const std::string failed = "Failed to read file " + data("groups.json").string() + " with exception : ";
  struct {
    const char* label;
    json file;
    std::string error;
    // How many groups must remain in each list after the failed read. Lists are read in the order
    // application, additional, build, so a fault in build groups leaves both at 1, one in
    // additional groups leaves 1 and 0, and one in application groups leaves both at 0.
    std::size_t application, additional;
  } const cases[] = {
      {"build group not a string",
       {{"applicationGroups", {{{"uuid", kGroupA}, {"lastModified", 1}}}},
        {"additionalGroups", {{{"uuid", kGroupB}, {"lastModified", 2}}}},
        {"buildGroups", {{"1001", 5}}}},
       "type must be string, but is number",
       1,
       1},
      {"element not an object",
       {{"applicationGroups", {{{"uuid", kGroupA}, {"lastModified", 1}}}}, {"additionalGroups", {"x"}}},
       "cannot use operator[] with a string argument with string",
       1,
       0},
      {"uuid missing",
       {{"applicationGroups", {{{"lastModified", 1}}}}},
       "type must be string, but is null",
       0,
       0},
      {"lastModified a string",
       {{"applicationGroups", {{{"uuid", kGroupA}, {"lastModified", "1"}}}}},
       "type must be number, but is string",
       0,
       0},
      {"lastModified a boolean",
       {{"applicationGroups", {{{"uuid", kGroupA}, {"lastModified", true}}}}},
       "type must be number, but is boolean",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_data("groups.json", c.file.dump());
    // A fresh capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    testing_support::LogCapture log;
    auto storage = prepared_storage();
    bool logged = false;
    // The line must begin with the expected prefix, but the error text may stand anywhere after
    // it, since the JSON library puts its own exception name and number in front.
    for (const auto& record : log.records())
      logged |= record.level == err && record.text.rfind(failed, 0) == 0 &&
                record.text.find(c.error) != std::string::npos;
    EXPECT_TRUE(logged);
    // An unknown application group comes back as an empty entry, so an empty uuid stands for "not
    // kept".
    EXPECT_EQ(storage->get_application_group(kGroupA).uuid.empty(), c.application == 0);
    EXPECT_EQ(storage->get_additional_groups().size(), c.additional);
  }
}

TEST_F(GroupsTest, OddFilesReadAsNoGroups) {
  // The empty text stops before parsing, the next two parse but are not objects, and the last has
  // build groups alone. It must stay last: the check after the loop reads the file that the final
  // round left behind.
  for (const std::string content : {"", "[1, 2]", "null", R"({"buildGroups": ["a", "b"]})"}) {
    SCOPED_TRACE(content);
    write_data("groups.json", content);
    testing_support::LogCapture log;
    auto storage = prepared_storage();
    EXPECT_TRUE(storage->get_additional_groups().empty());
    EXPECT_TRUE(log.matching("Failed to read file").empty());
  }
  // An array of build groups gives entries under their index.
  EXPECT_EQ(prepared_storage()->get_build_group_uuid("1"), "b");
}

TEST_F(GroupsTest, WhichOperationsSave) {
  auto storage = prepared_storage();
  // Removing the file first makes its presence afterwards proof that the operation saved. Memory
  // carries over from one step to the next, so the order of the checks below matters.
  const auto saves = [&](auto operation) {
    std::filesystem::remove(data("groups.json"));
    operation();
    return data_exists("groups.json");
  };
  EXPECT_TRUE(saves([&] { storage->add_additional_group(kGroupA); }));
  EXPECT_FALSE(saves([&] { storage->add_additional_group(kGroupA); }));    // already there
  EXPECT_TRUE(saves([&] { storage->remove_additional_group(kGroupB); }));  // absent, saved anyway
  EXPECT_TRUE(saves([&] { storage->remove_build_group("nothing"); }));
  // Group B is absent and stays so: the file is written, but the next check still fails to find B.
  EXPECT_TRUE(saves([&] { storage->update_additional_group({kGroupB, 4}); }));
  EXPECT_FALSE(saves([&] { EXPECT_FALSE(storage->set_additional_group_last_modified(kGroupB, 4)); }));
  EXPECT_FALSE(saves([&] { EXPECT_FALSE(storage->set_application_group_last_modified(kGroupB, 4)); }));
  EXPECT_TRUE(saves([&] { EXPECT_TRUE(storage->set_additional_group_last_modified(kGroupA, 8)); }));
  EXPECT_EQ(storage->get_additional_group(kGroupA).lastModified, 8u);
  // Replaces the list, which drops group A; the exception below depends on that.
  EXPECT_TRUE(saves([&] { storage->set_additional_groups({{kGroupB, 2}, {kGroupC, 3}}); }));
  EXPECT_EQ(storage->get_additional_groups(),
            (std::map<std::string, std::uint64_t>{{kGroupB, 2}, {kGroupC, 3}}));

  try {
    // Without an exception, control reaches ADD_FAILURE; an exception of another type would escape
    // the handler and fail the test too.
    storage->get_additional_group(kGroupA);  // replaced by the set above
    ADD_FAILURE() << "no exception";
  } catch (const group_not_found& error) {
    EXPECT_EQ(std::string(error.what()), std::string("Can't find access group ") + kGroupA);
  }
  EXPECT_EQ(storage->get_application_group(kGroupA), access_group_entry{});
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Successfully saved groups to '" + data("groups.json").string() + "'."));
}

}  // namespace
}  // namespace norv::pipeline::testing
