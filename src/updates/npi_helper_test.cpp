// The supported-devices list update over fixture depots in a fresh system root: which depot
// states and NPI data lead to a new "devices.json", the pictures that packed device lists unpack,
// the failures with their log lines and crash reports, and processes that write at once or die
// mid-write.

#include "updates/npi_helper.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash_reporting/scrub_pii.h"
#include "platform/paths/paths.h"
#include "standins/faults.h"
#include "standins/system_root.h"
#include "testing/crash_report_outbox.h"
#include "testing/forked_child.h"
#include "testing/log_capture.h"
#include "updates/depot_test_support.h"

namespace norv::updates {
namespace {

namespace fixture = testing_support::capsule_fixture;
namespace pipeline_testing = norv::pipeline::testing;
using norv::protocol::updates::Depot_State;
using norv::protocol::updates::Depot_State_DOWNLOADING;
using norv::protocol::updates::Depot_State_PRESENT;
using spdlog::level::err;

// A device list whose one device has two modes, each with one interface holding one derivative.
std::string device_list(const std::string& device_picture, const std::string& first, const std::string& second) {
  return nlohmann::json{
      {"devices",
       {{{"thumbnail", "pipeline://norvcorvidaplus/" + device_picture},
         {"unknownMember", 1},
         {"modes",
          {{{"interfaces", {{{"derivatives", {{{"thumbnail", "pipeline://norvcorvidaplus/" + first}}}}}}}},
           {{"interfaces", {{{"derivatives", {{{"thumbnail", "pipeline://norvcorvidaplus/" + second}}}}}}}}}}}}}}
      .dump();
}

class NpiHelper : public resource_access::testing::DepotTest {
 protected:
  // CURRENT holds the product's depot in `state`, installed in the fixture's depot folder.
  void current(Depot_State state, const std::string& name = "norvcorvidaplus") {
    auto depot = pipeline_testing::make_depot(name, state);
    depot.set_local_folder(depot_folder());
    storage_->store_next_depository(pipeline_testing::make_depository("1", {depot}));
    storage_->promote_next_to_current();
  }
  // The root file lists `sub_files` (paths inside the depot).
  void root_lists(const std::vector<std::string>& sub_files) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& name : sub_files) files.push_back("pipeline://norvcorvidaplus/" + name);
    put("data/devices.json", nlohmann::json{{"files", files}}.dump());
  }
  std::string devices_json() const { return norv::filesystem::read_file(norv::paths::devices_json_path()).value_or(""); }
  bool devices_json_exists() const { return std::filesystem::exists(norv::paths::devices_json_path()); }
  // A picture packed as an individual capsule file, and its plain bytes.
  void put_picture(const std::string& name) { put_packed(name, picture_of(name)); }
  static std::string picture_of(const std::string& name) { return "\x89PNG picture of " + name; }

  testing_support::LogCapture log_;
  testing_support::CrashReportOutbox reports_;
};

TEST_F(NpiHelper, DepotStatesAndRootFilesThatWriteNothing) {
  reports_.start();
  const struct {
    const char* why;
    const char* depot;  // nullptr: CURRENT has no depository at all
    Depot_State state;
    bool root;
    const char* line;    // the error line ("" when none)
    bool reported;
  } cases[] = {
      {"no depository", nullptr, Depot_State_PRESENT, true,
       "NPI processing is failed: ", true},
      {"depot absent", "other", Depot_State_PRESENT, true,
       "NPI processing is failed: norvcorvidaplus : unknown depot in 1", true},
      {"depot downloading", "norvcorvidaplus", Depot_State_DOWNLOADING, true, "", false},
      {"root missing", "norvcorvidaplus", Depot_State_PRESENT, false,
       "NPI processing is failed: Invalid supported_devices_uri file formatting. Status: File doesn't exist", true},
  };
  put("data/a.json", R"({"a": 1})");
  for (const auto& c : cases) {
    if (c.depot) current(c.state, c.depot);
    if (c.root) {
      root_lists({"data/a.json"});
    } else {
      std::filesystem::remove(depot() / "data/devices.json");
    }
    const std::size_t events_before = reports_.messages("unpack_npi_data").size();
    npi_helper::update_supported_devices_json(storage_);
    EXPECT_FALSE(devices_json_exists()) << c.why;
    EXPECT_EQ(reports_.messages("unpack_npi_data").size(), events_before + (c.reported ? 1 : 0)) << c.why;
    if (*c.line) {
      EXPECT_TRUE(log_.contains_prefix(err, c.line)) << c.why;
      EXPECT_TRUE(log_.contains(err, "Unable to get NPI metadata")) << c.why;
    } else {
      EXPECT_TRUE(log_.contains(spdlog::level::info, "Depot is not present norvcorvidaplus\n")) << c.why;
    }
  }
  const auto reported = reports_.messages("unpack_npi_data");
  EXPECT_NE(std::find(reported.begin(), reported.end(),
                      "error: NPI processing is failed: Invalid supported_devices_uri file formatting. Status: "
                      "File doesn't exist"),
            reported.end());
}

TEST_F(NpiHelper, PlainSubFilesAreJoinedWithoutTouchingPictures) {
  current(Depot_State_PRESENT);
  root_lists({"data/a.json", "data/b.json"});
  put("data/a.json", R"({"devices": [{"thumbnail": "pipeline://norvcorvidaplus/pics/a.png"}]})");
  put("data/b.json", R"({"devices": [{"name": "b"}], "version": 2})");
  put_picture("pics/a.png");
  const std::string packed = on_disk("pics/a.png");

  npi_helper::update_supported_devices_json(storage_);
  EXPECT_EQ(devices_json(),
            R"({"devices":[{"thumbnail":"pipeline://norvcorvidaplus/pics/a.png"},{"name":"b"}],"version":2})");
  EXPECT_EQ(on_disk("pics/a.png"), packed) << "a plain list unpacks no picture";
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Starting NPI initialization."));
}

TEST_F(NpiHelper, APackedListUnpacksItsPicturesInOrder) {
  current(Depot_State_PRESENT);
  root_lists({"data/packed.json"});
  put_packed("data/packed.json", device_list("pics/device.png", "pics/mode1.png", "pics/mode2.png"));
  for (const char* name : {"pics/device.png", "pics/mode1.png", "pics/mode2.png"}) put_picture(name);

  npi_helper::update_supported_devices_json(storage_);
  for (const char* name : {"pics/device.png", "pics/mode1.png", "pics/mode2.png"})
    EXPECT_EQ(on_disk(name), picture_of(name)) << name;
  EXPECT_EQ(nlohmann::json::parse(devices_json()), nlohmann::json::parse(device_list("pics/device.png", "pics/mode1.png",
                                                                                     "pics/mode2.png")));
}

TEST_F(NpiHelper, BrokenPackedListsEndAsTheErrorCase) {
  reports_.start();
  current(Depot_State_PRESENT);
  norv::filesystem::write_file(norv::paths::devices_json_path(), "old");
  // The first list misses its first mode's picture: its device's picture is replaced, the walk
  // stops there (the second mode's stays packed); the next list is still unpacked.
  root_lists({"data/first.json", "data/invalid.json", "data/second.json"});
  put_packed("data/first.json", device_list("pics/device.png", "pics/missing.png", "pics/mode2.png"));
  put_packed("data/invalid.json", R"({"devices": "not a list"})");
  put_packed("data/second.json", device_list("pics/other.png", "pics/other1.png", "pics/other2.png"));
  for (const char* name : {"pics/device.png", "pics/mode2.png", "pics/other.png", "pics/other1.png", "pics/other2.png"})
    put_picture(name);
  const std::string packed_mode2 = on_disk("pics/mode2.png");

  npi_helper::update_supported_devices_json(storage_);
  EXPECT_EQ(on_disk("pics/device.png"), picture_of("pics/device.png"));
  EXPECT_EQ(on_disk("pics/mode2.png"), packed_mode2);
  for (const char* name : {"pics/other.png", "pics/other1.png", "pics/other2.png"})
    EXPECT_EQ(on_disk(name), picture_of(name)) << name;
  EXPECT_EQ(devices_json(), "old");
  // The last failure recorded is the invalid list's.
  EXPECT_TRUE(log_.contains_prefix(err, "NPI processing is failed: Invalid supported_devices_uri file formatting. "
                                        "Status: Invalid NPIs formatting. Status: "));
  EXPECT_EQ(reports_.messages("unpack_npi_data").size(), 1u);
}

// A picture whose rewrite fails keeps its packed content (never a truncated file), so the failed
// update leaves devices.json as it was and the next update unpacks the picture and writes it.
TEST_F(NpiHelper, APictureWhoseRewriteFailsIsUnpackedByTheNextUpdate) {
  const struct {
    const char* why;
    std::string_view point;
  } cases[] = {
      {"a full volume", standins::faults::fs_write},
      {"the rename over the picture refused", standins::faults::file_rename},
  };
  current(Depot_State_PRESENT);
  root_lists({"data/packed.json"});
  const std::string list = device_list("pics/device.png", "pics/mode1.png", "pics/mode2.png");
  put_packed("data/packed.json", list);
  const std::vector<std::string> pictures = {"pics/device.png", "pics/mode1.png", "pics/mode2.png"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    norv::filesystem::write_file(norv::paths::devices_json_path(), "old");
    for (const auto& name : pictures) put_picture(name);
    const std::string packed_mode1 = on_disk("pics/mode1.png");
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    std::filesystem::permissions(depot() / "pics/mode1.png", owner_only);
    {
      const auto armed = standins::faults::arm(c.point, {.match = "*/pics/mode1.png*"});
      npi_helper::update_supported_devices_json(storage_);
    }
    EXPECT_EQ(devices_json(), "old");
    EXPECT_EQ(on_disk("pics/mode1.png"), packed_mode1);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(depot() / "pics"))
      files.push_back("pics/" + entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, pictures) << "no temporary file is left";

    npi_helper::update_supported_devices_json(storage_);
    for (const auto& name : pictures) EXPECT_EQ(on_disk(name), picture_of(name)) << name;
    EXPECT_EQ(std::filesystem::status(depot() / "pics/mode1.png").permissions(), owner_only)
        << "a rewritten picture keeps its permissions";
    EXPECT_EQ(nlohmann::json::parse(devices_json(), nullptr, false), nlohmann::json::parse(list));
  }
}

TEST_F(NpiHelper, PicturePathsOutsideTheDepotAreRefused) {
  const std::filesystem::path outside = root_.write_file("outside.png", "outside");
  std::filesystem::create_symlink(outside, depot() / "link.png");
  EXPECT_THROW(
      {
        try {
          npi_helper::replace_local_file(storage_, depot_folder(), "pipeline://norvcorvidaplus/link.png");
        } catch (const std::exception& error) {
          EXPECT_STREQ(error.what(), "File not found in depot");
          throw;
        }
      },
      std::exception);
  EXPECT_THROW(npi_helper::replace_local_file(storage_, depot_folder(), "pipeline://norvcorvidaplus//etc/passwd"),
               std::runtime_error);
  EXPECT_THROW(npi_helper::replace_local_file(storage_, depot_folder(), ""), std::runtime_error);
  EXPECT_EQ(norv::filesystem::read_file(outside.string()).value_or(""), "outside");
}

TEST_F(NpiHelper, ARefusedWriteNamesThePathAndTheErrorNumber) {
  reports_.start();
  current(Depot_State_PRESENT);
  root_lists({"data/a.json"});
  put("data/a.json", R"({"a": 1})");
  // A system root whose path holds a "%": the text must keep it as it is.
  const std::filesystem::path odd_root = root_ / "root100%d";
  std::filesystem::create_directories(odd_root);
  struct back_to_the_fixture_root {
    std::filesystem::path root;
    ~back_to_the_fixture_root() { standins::root::set_for_testing(root); }
  } restore{root_.path()};
  standins::root::set_for_testing(odd_root);
  standins::root::ensure_layout();
  const std::string target = norv::paths::devices_json_path();
  ASSERT_NE(target.find("root100%d/"), std::string::npos);
  {
    const auto armed = standins::faults::arm(standins::faults::fs_write, {.match = "*devices*", .error = 13});
    npi_helper::update_supported_devices_json(storage_);
  }
  const std::string text = "Failed to store initial NPIs to '" + target + "' with error 13!";
  EXPECT_TRUE(log_.contains(err, text));
  // The crash report carries the same text with the path hashed.
  EXPECT_EQ(reports_.messages("store_npi_data"),
            std::vector<std::string>{"error: " + norv::crash_reporting::scrub_pii(text)});
  EXPECT_FALSE(std::filesystem::exists(target));

  npi_helper::update_supported_devices_json(storage_);
  EXPECT_EQ(devices_json(), R"({"a":1})");
}

TEST_F(NpiHelper, WithoutTheMachineWideLockNothingIsWritten) {
  reports_.start();
  current(Depot_State_PRESENT);
  root_lists({"data/a.json"});
  put("data/a.json", R"({"a": 1})");
  // The session's kernel objects cannot be made: a file stands where their folder belongs.
  const auto objects = standins::root::system_folder() / "objects";
  std::filesystem::remove_all(objects);
  std::filesystem::create_directories(objects.parent_path());
  root_.write_file(std::filesystem::relative(objects, root_.path()), "not a folder");

  npi_helper::update_supported_devices_json(storage_);
  EXPECT_FALSE(devices_json_exists());
  const std::string text = "Failed to store initial NPIs to '" + norv::paths::devices_json_path() +
                           "': the devices file lock could not be taken";
  EXPECT_TRUE(log_.contains(err, text));
  // The crash report carries the same text with the path hashed.
  EXPECT_EQ(reports_.messages("store_npi_data"),
            std::vector<std::string>{"error: " + norv::crash_reporting::scrub_pii(text)});
}

// Two processes update devices.json from different depots again and again, and each is killed at
// a random moment: the file always holds one whole document, and a later update still takes the
// machine-wide lock.
TEST_F(NpiHelper, ProcessesWritingAtOnceOrDyingLeaveAWholeFile) {
  current(Depot_State_PRESENT);
  std::string big = "[";
  for (int i = 0; i < 40000; ++i) big.append(i ? "," : "").append("\"device-" + std::to_string(i) + "\"");
  big.append("]");
  root_lists({"data/a.json"});
  put("data/a.json", R"({"devices": )" + big + R"(, "from": "d1"})");
  const std::string from_d1 = R"({"devices":)" + big + R"(,"from":"d1"})";

  // A second storage whose CURRENT product depot lives in "depots/d2".
  auto other = std::make_shared<norv::pipeline::pipeline_file_storage>(
      pipeline_testing::make_configuration((root_ / "ProgramData/other-storage").string()));
  other->prepare();
  auto depot = pipeline_testing::make_depot("norvcorvidaplus", Depot_State_PRESENT);
  depot.set_local_folder((root_ / "depots/d2").string());
  other->store_next_depository(pipeline_testing::make_depository("1", {depot}));
  other->promote_next_to_current();
  root_.write_file("depots/d2/data/devices.json", R"({"files": ["pipeline://norvcorvidaplus/data/b.json"]})");
  root_.write_file("depots/d2/data/b.json", R"({"devices": )" + big + R"(, "from": "d2"})");
  const std::string from_d2 = R"({"devices":)" + big + R"(,"from":"d2"})";

  npi_helper::update_supported_devices_json(storage_);
  ASSERT_EQ(devices_json(), from_d1);
  std::mt19937 random(37);  // fixed seed: the same kill moments on every run
  for (int round = 0; round < 6; ++round) {
    // Each writer loops until it is killed: however the round ends, it ends with the round.
    std::vector<std::unique_ptr<testing_support::forked_child>> children;
    for (const auto& storage : {npi_helper::storage_ptr(storage_), npi_helper::storage_ptr(other)}) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const auto& child = children.emplace_back(std::make_unique<testing_support::forked_child>([&]() -> int {
        ::close(ready[0]);
        (void)!::write(ready[1], "r", 1);
        for (;;) npi_helper::update_supported_devices_json(storage);
      }));
      ::close(ready[1]);
      ASSERT_GT(child->pid(), 0);
      char byte;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
    }
    const timespec pause{0, std::uniform_int_distribution<long>(0, 200'000'000)(random)};
    ::nanosleep(&pause, nullptr);
    for (int look = 0; look < 5; ++look) {
      const std::string text = devices_json();
      EXPECT_TRUE(text == from_d1 || text == from_d2) << "round " << round << ": " << text.size() << " bytes";
    }
    for (const auto& child : children) child->kill();
    const std::string text = devices_json();
    ASSERT_TRUE(text == from_d1 || text == from_d2) << "round " << round << ": " << text.size() << " bytes";
  }
  npi_helper::update_supported_devices_json(other);
  EXPECT_EQ(devices_json(), from_d2) << "the lock a killed writer held is taken over";
}

}  // namespace
}  // namespace norv::updates
