// The file storage's depositories, channel and periodic check, against real files in a fresh
// system root: the files' exact forms, the legacy depository form, look-ups and their
// exceptions, compare-and-set depot changes, the state fix-up and the redaction of log dumps.

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation_io/protobuf/json_conversion.h"
#include "pipeline/storage/storage_test_support.h"
#include "platform/registry/registry.h"
#include "standins/faults.h"

namespace norv::pipeline::testing {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Binary mode keeps line endings as they are, since callers compare the result byte for byte with
// what the storage wrote. A file that cannot be opened gives an empty string, so a mistyped name
// shows up as a failed comparison and not as an exception.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(NORV_PIPELINE_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The depository of current_two_depots.json.
updates::Depository two_depots() {
  auto alpha = make_depot("alpha", updates::Depot::PRESENT, 1024);
  alpha.set_local_folder("depots/alpha");
  alpha.add_files("alpha/a.dll");
  alpha.add_files("alpha/b.dll");
  alpha.set_required(true);
  // The size is the largest unsigned 64-bit value, 2^64 - 1. A double cannot hold it exactly, so
  // it comes back intact only if the number never passes through one.
  auto beta = make_depot("beta", updates::Depot::SIGNATURE_PRESENT, 18446744073709551615ULL);
  beta.add_depends_on("alpha");
  // Signatures here are a message with a version and a list. That shape is what the legacy read
  // refuses in the round-trip test.
  beta.mutable_signatures()->set_version(1);
  beta.mutable_signatures()->add_signatures()->set_signature("sig-beta");
  return make_depository("1001", {alpha, beta});
}

using FileStorageTest = StorageTest;

TEST_F(FileStorageTest, AnEmptyDataFolderGivesEmptyDepositoriesAndTheDefaults) {
  auto storage = prepared_storage();
  EXPECT_TRUE(same(storage->get_depository(updates::Depot::CURRENT), updates::Depository()));
  EXPECT_TRUE(same(storage->get_depository(updates::Depot::NEXT), updates::Depository()));

  const auto channel = storage->get_channel_configuration();
  EXPECT_EQ(channel.name(), "public");
  EXPECT_EQ(channel.pipeline_host(), kDefaultHost);
  EXPECT_EQ(channel.password(), "");
  EXPECT_TRUE(log_.contains(info, "Loading pipeline.json failed. Proceeding with default channel config"));

  const auto periodic = storage->get_periodic_check_configuration();
  // Both flags are true because the getter sets them before it reads. The schema's own default for
  // them is false, as the partial file in the periodic-check test shows.
  EXPECT_TRUE(periodic.check_periodically());
  EXPECT_TRUE(periodic.download_automatically());
  EXPECT_EQ(periodic.interval_in_seconds(), 0u);
  EXPECT_EQ(periodic.next_check_due_date(), "");
  // Reading writes nothing.
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
}

TEST_F(FileStorageTest, CurrentJsonHasItsExactFormAndRoundTrips) {
  auto storage = prepared_storage();
  // CURRENT is filled by storing a depository as NEXT and promoting it, here and in the tests
  // below.
  storage->store_next_depository(two_depots());
  storage->promote_next_to_current();
  EXPECT_EQ(read_data("current.json"), golden("current_two_depots.json"));
  // NEXT was cleared and saved as an empty depository with every member printed.
  EXPECT_EQ(
      nlohmann::json::parse(read_data("next.json")),
      nlohmann::json::parse(R"({"accessGroup": "", "appId": "", "branch": "", "buildId": "", "depots": [],
                                      "lockdownName": "", "region": "", "version": ""})"));

  // The new storage must rebuild both depositories from the two files just written, so a member
  // lost in saving or loading would show here.
  auto reloaded = prepared_storage();
  EXPECT_TRUE(same(reloaded->get_depository(updates::Depot::CURRENT), two_depots()));
  EXPECT_TRUE(same(reloaded->get_depository(updates::Depot::NEXT), updates::Depository()));
  // The current form with signatures fails only the legacy read: one converter warning.
  std::size_t warnings = 0;
  // Each matching record adds 1 if it is a warning and 0 otherwise. Only current.json contributes:
  // next.json lists no depots, so it has no signatures for the legacy read to trip over.
  for (const auto& record : log_.matching("Couldn't parse json string to proto"))
    warnings += record.level == warn;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(FileStorageTest, ALegacyDepositoryLoadsAndSavesBackInTheCurrentForm) {
  // The file is put in place before the storage is built, so that the load finds it.
  write_data("next.json", golden("next_legacy.json"));
  auto storage = prepared_storage();
  const auto next = storage->get_depository(updates::Depot::NEXT);
  ASSERT_EQ(next.depots_size(), 1);
  const auto& signatures = next.depots(0).signatures();
  // After the load a legacy signature looks like a current one: a list with the single entry "abc"
  // and version 1. Code that uses the depository need not know which form the file had.
  EXPECT_EQ(signatures.version(), 1u);
  ASSERT_EQ(signatures.signatures_size(), 1);
  EXPECT_EQ(signatures.signatures(0).signature(), "abc");
  EXPECT_EQ(next.depots(0).size(), 10u);
  EXPECT_TRUE(next.depots(0).required());

  // An empty NEXT region takes CURRENT's (empty here), and NEXT is saved.
  storage->fill_missing_region(updates::Depot::NEXT);
  EXPECT_EQ(read_data("next.json"), golden("next_legacy_saved.json"));
}

TEST_F(FileStorageTest, DepositoryFilesThatDoNotConvertReadAsEmpty) {
  const std::string cut = golden("current_two_depots.json").substr(0, 300);  // a torn write
  // The contents fail in different ways: text that is not JSON, JSON of the wrong top-level type,
  // a document cut off in the middle, and a file that exists but holds nothing.
  for (const std::string& content : {std::string("not json"), std::string("[1, 2]"), cut, std::string("")}) {
    SCOPED_TRACE(content);
    write_data("current.json", content);
    // A new storage for each content, so that a depository loaded for an earlier one cannot
    // answer.
    EXPECT_TRUE(same(prepared_storage()->get_depository(updates::Depot::CURRENT), updates::Depository()));
  }
}

TEST_F(FileStorageTest, LookUpsAndTheirExceptions) {
  auto storage = prepared_storage();
  // CURRENT and NEXT share the build id X but differ in version and in the state of tools, so each
  // answer below reveals which depository it came from.
  auto next = make_depository("X", {make_depot("tools", updates::Depot::ABSENT)});
  next.set_version("9.9.9");
  storage->store_next_depository(next);
  storage->promote_next_to_current();
  storage->store_next_depository(make_depository(
      "X", {make_depot("tools", updates::Depot::REQUESTED), make_depot("data", updates::Depot::ABSENT)}));

  // CURRENT wins over NEXT when both carry the build id.
  EXPECT_EQ(storage->get_depository_for_build("X").version(), "9.9.9");
  // ABSENT is CURRENT's state for tools. NEXT holds REQUESTED, so a look-up that preferred NEXT
  // would fail here.
  EXPECT_EQ(storage->get_depot_state("X", "tools"), updates::Depot::ABSENT);

  // Runs the call and compares the whole message. An exception of another type is not caught here
  // and fails the test by itself.
  const auto expect_message = [](auto call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const pipeline_file_storage_exception& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  };
  expect_message([&] { storage->get_depository_for_build("Y"); }, "Unknown depository : Y");
  // The build id selects one depository first and the depot is searched in that one alone, so
  // there is no fallback to NEXT.
  expect_message([&] { storage->get_depot("X", "data"); },
                 "data : unknown depot in X");  // data is in NEXT only
  // These three calls refuse the zero usage, while set_all_depot_states and clear_depository
  // further down take it to mean NEXT. Check which rule a method follows before passing it on.
  expect_message([&] { storage->get_depository(updates::Depot::INVALID_USAGE); },
                 "Unsupported depository usage");
  // A number cast to the enum is refused like the zero value, so the look-up does not fall through
  // to one of the two depositories.
  expect_message([&] { storage->get_build_id(static_cast<updates::Depot_Usage>(7)); },
                 "Unsupported depository usage");
  expect_message([&] { storage->remove_depot(updates::Depot::INVALID_USAGE, "tools"); },
                 "Unsupported depository usage");
  // Callers that catch std::out_of_range rely on this base class.
  static_assert(std::is_base_of_v<std::out_of_range, pipeline_file_storage_exception>);
}

TEST_F(FileStorageTest, ChangeDepotStateIsACompareAndSetThatSavesOnlyOnSuccess) {
  auto storage = prepared_storage();
  storage->store_next_depository(make_depository("7", {make_depot("a", updates::Depot::REQUESTED)}));
  // Storing has just written the file. Removing it turns its existence into a sign of whether a
  // later call saved.
  std::filesystem::remove(data("next.json"));

  // The stored state is REQUESTED but the caller expects DOWNLOADING, so nothing is changed or
  // written and the result is false.
  EXPECT_FALSE(
      storage->change_depot_state("7", "a", updates::Depot::DOWNLOADING, updates::Depot::DOWNLOADED));
  EXPECT_FALSE(data_exists("next.json"));
  EXPECT_EQ(storage->get_depot_state("7", "a"), updates::Depot::REQUESTED);

  EXPECT_TRUE(storage->change_depot_state("7", "a", updates::Depot::REQUESTED, updates::Depot::DOWNLOADING));
  // States are written by name, not by number.
  EXPECT_EQ(nlohmann::json::parse(read_data("next.json"))["depots"][0]["state"], "DOWNLOADING");
  // Build 7 is in NEXT, so only next.json is saved. CURRENT was not touched and has no file yet.
  EXPECT_FALSE(data_exists("current.json"));
  // An unknown build throws. False is left to mean one thing, that the depot was in another state
  // than expected.
  EXPECT_THROW(storage->change_depot_state("8", "a", updates::Depot::REQUESTED, updates::Depot::ABSENT),
               pipeline_file_storage_exception);
}

TEST_F(FileStorageTest, FixUpRestartsUnfinishedWorkInMemoryOnly) {
  // DOWNLOADED and VERIFIED go back to REQUESTED just like the steps still running, so that work
  // is requested anew. INVALID becomes ABSENT. LOCKED is kept but reported as unknown, and
  // REQUESTED, ABSENT and PRESENT stay without a report.
  struct {
    updates::Depot_State stored, fixed;
  } const cases[] = {
      {updates::Depot::LOCKED, updates::Depot::LOCKED},
      {updates::Depot::DOWNLOADING, updates::Depot::REQUESTED},
      {updates::Depot::VERIFIED, updates::Depot::REQUESTED},
      {updates::Depot::INVALID, updates::Depot::ABSENT},
      {updates::Depot::DOWNLOADED, updates::Depot::REQUESTED},
      {updates::Depot::VERIFYING, updates::Depot::REQUESTED},
      {updates::Depot::REQUESTED, updates::Depot::REQUESTED},
      {updates::Depot::ABSENT, updates::Depot::ABSENT},
      {updates::Depot::PRESENT, updates::Depot::PRESENT},
  };
  updates::Depository stored = make_depository("5", {});
  // Depot i carries the stored state of row i, so the two can be compared by index after the
  // fix-up.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    *stored.add_depots() = make_depot("d" + std::to_string(i), cases[i].stored);
  auto storage = prepared_storage();
  storage->store_next_depository(stored);
  const std::string before = read_data("next.json");

  storage->fixup_depot_states(updates::Depot::NEXT);
  const auto next = storage->get_depository(updates::Depot::NEXT);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(next.depots(static_cast<int>(i)).state(), cases[i].fixed) << "depot " << i;
  // Exactly one report of each kind also shows that the other rows cause none.
  EXPECT_EQ(count(err, "Unknown depot state!!!!"), 1u);  // LOCKED
  EXPECT_EQ(count(err, "Depot state is INVALID!!!"), 1u);
  // The file still holds the old states, for example DOWNLOADING for d1 where memory now has
  // REQUESTED.
  EXPECT_EQ(read_data("next.json"), before);

  // The next save of NEXT carries the fixed states.
  storage->fill_missing_region(updates::Depot::NEXT);  // NEXT's region is set: nothing saved
  EXPECT_EQ(read_data("next.json"), before);
  // No depot here depends on "none", yet the call saves NEXT all the same. It serves as a plain
  // way to trigger a save.
  storage->remove_depot_dependency(updates::Depot::NEXT, "none");
  // Index 1 is the DOWNLOADING row, whose fixed state now reaches the file.
  EXPECT_EQ(nlohmann::json::parse(read_data("next.json"))["depots"][1]["state"], "REQUESTED");

  // The signature states stay and are reported too.
  updates::Depository signatures =
      make_depository("6", {make_depot("s", updates::Depot::DOWNLOADING_SIGNATURE),
                            make_depot("t", updates::Depot::SIGNATURE_PRESENT)});
  // The rule is called directly on a depository here, without a storage or a file.
  pipeline_storage::fixup_depository_depot_states(signatures);
  EXPECT_EQ(signatures.depots(0).state(), updates::Depot::DOWNLOADING_SIGNATURE);
  EXPECT_EQ(signatures.depots(1).state(), updates::Depot::SIGNATURE_PRESENT);
  // One report came from LOCKED above and one from each of the two signature states.
  EXPECT_EQ(count(err, "Unknown depot state!!!!"), 3u);
}

TEST_F(FileStorageTest, DepositoryOperationsChangeAndSaveTheRightDepository) {
  // An empty region of CURRENT is filled from this registry value. It is asserted because the
  // region checks below would otherwise depend on the machine's own setting.
  ASSERT_TRUE(norv::util::registry::set_registry_string(
      "HKEY_CURRENT_USER\\Control Panel\\International\\Geo", "Name", "FR", false));
  auto storage = prepared_storage();
  auto current = make_depository("1", {make_depot("a", updates::Depot::PRESENT)});
  // The helper sets a region, and fill_missing_region leaves a region that is set alone, so it has
  // to be cleared first.
  current.clear_region();
  storage->store_next_depository(current);
  storage->promote_next_to_current();
  // The name a appears twice, first ABSENT and then LOCKED, so that removal by name can be seen to
  // take only the first.
  auto next =
      make_depository("2", {make_depot("a", updates::Depot::ABSENT), make_depot("b", updates::Depot::ABSENT),
                            make_depot("a", updates::Depot::LOCKED)});
  next.clear_region();
  // b depends on a twice, with c in between, to show that removing a dependency takes each
  // occurrence and leaves the others.
  next.mutable_depots(1)->add_depends_on("a");
  next.mutable_depots(1)->add_depends_on("c");
  next.mutable_depots(1)->add_depends_on("a");
  storage->store_next_depository(next);

  // Regions: CURRENT's from the system, then NEXT's from CURRENT.
  storage->fill_missing_region(updates::Depot::CURRENT);
  EXPECT_EQ(storage->get_region(updates::Depot::CURRENT), "FR");
  // The order matters: NEXT copies whatever CURRENT holds, so filling it first would have copied
  // an empty region.
  storage->fill_missing_region(updates::Depot::NEXT);
  EXPECT_EQ(nlohmann::json::parse(read_data("next.json"))["region"], "FR");
  storage->fill_missing_region(updates::Depot::INVALID_USAGE);  // nothing, no exception

  // Queries by state and with details.
  updates::Depot_DownloadContext context;
  // The build id and depot name select the depot; the folder and files are what gets stored in it.
  context.set_build_id("2");
  context.set_depot_name("b");
  context.set_local_folder("depots/b");
  context.add_files("b/one");
  EXPECT_TRUE(storage->update_depot_files(context));
  const auto listed = storage->get_depot_list_in_state("2", updates::Depot::ABSENT, true);
  // The first a and b are ABSENT. The second a is LOCKED and is left out.
  ASSERT_EQ(listed.depot_size(), 2);
  EXPECT_EQ(listed.depot(1).name(), "b");
  // The entry names its build although it was taken from a depot within a depository, so it can be
  // used on its own.
  EXPECT_EQ(listed.depot(1).build_id(), "2");
  EXPECT_EQ(listed.depot(1).local_folder(), "depots/b");
  ASSERT_EQ(listed.depot(1).files_size(), 1);
  // Without details the folder and files stay empty, although update_depot_files has just set
  // both.
  const auto bare = storage->get_depot_info("2", "b", false);
  EXPECT_EQ(bare.local_folder(), "");
  EXPECT_EQ(bare.files_size(), 0);
  // Depots sharing a name are listed separately: a, b and a again.
  EXPECT_EQ(storage->get_depot_list("2", false).depot_size(), 3);
  EXPECT_EQ(storage->get_depots_in_state("2", updates::Depot::LOCKED).size(), 1u);
  const auto info = storage->get_depository_info(updates::Depot::NEXT);
  EXPECT_EQ(info.build_id(), "2");
  EXPECT_EQ(info.version(), "2.3.4");
  EXPECT_EQ(info.app_id(), "");

  // Removing: the first depot of the name, and every dependency on it.
  storage->remove_depot(updates::Depot::NEXT, "a");
  storage->remove_depot_dependency(updates::Depot::NEXT, "a");
  auto saved = nlohmann::json::parse(read_data("next.json"));
  ASSERT_EQ(saved["depots"].size(), 2u);
  // Of a, c, a only c is left. The depots themselves are now b and the LOCKED a, which has moved
  // up to index 1.
  EXPECT_EQ(saved["depots"][0]["dependsOn"], nlohmann::json::array({"c"}));
  EXPECT_EQ(saved["depots"][1]["state"], "LOCKED");
  // Removing the file first shows that a removal which finds no depot does not save.
  std::filesystem::remove(data("next.json"));
  storage->remove_depot(updates::Depot::NEXT, "zzz");
  EXPECT_TRUE(log_.contains(warn, "Depot 'zzz' not found in depository. Cannot remove it."));
  EXPECT_FALSE(data_exists("next.json"));

  // All states at once; usage 0 means NEXT for the operations that say so.
  storage->set_all_depot_states(updates::Depot::INVALID_USAGE, updates::Depot::REQUESTED);
  // Both remaining depots changed, including the one that was LOCKED: setting all states does not
  // look at the old ones.
  EXPECT_EQ(storage->get_depots_in_state("2", updates::Depot::REQUESTED).size(), 2u);
  EXPECT_TRUE(data_exists("next.json"));
  storage->clear_depository(updates::Depot::INVALID_USAGE);
  EXPECT_EQ(nlohmann::json::parse(read_data("next.json"))["buildId"], "");
  // Clearing through the zero usage emptied NEXT and left CURRENT alone.
  EXPECT_EQ(storage->get_build_id(updates::Depot::CURRENT), "1");

  // set_next_depository changes memory only.
  storage->set_next_depository(make_depository("3", {}));
  EXPECT_EQ(storage->get_build_id(updates::Depot::NEXT), "3");
  // The file still has the empty build id from the clearing, while memory already answers 3.
  EXPECT_EQ(nlohmann::json::parse(read_data("next.json"))["buildId"], "");
}

TEST_F(FileStorageTest, DumpsInTheLogRedactSecretsWhileTheFilesKeepThem) {
  auto storage = prepared_storage();
  auto depository = make_depository("1", {make_depot("a", updates::Depot::PRESENT)});
  depository.mutable_depots(0)->set_key("depot-key-material");
  depository.mutable_depots(0)->set_iv("depot-iv-material");
  storage->store_next_depository(depository);
  storage->promote_next_to_current();
  // Promotion cleared NEXT, so the depository is stored once more. Now both files hold the
  // material and both dumps are put to the test.
  storage->store_next_depository(depository);
  updates::Channel channel;
  channel.set_name("beta");
  channel.set_pipeline_host(kDefaultHost);
  channel.set_password("hunter2-password");
  storage->set_channel_configuration(channel);

  // The dumps are written while the files are loaded, so a second storage is needed to get them
  // for these contents.
  auto reloaded = prepared_storage();
  // Redaction applies to the dump only; the caller gets the real password.
  EXPECT_EQ(reloaded->get_channel_configuration().password(), "hunter2-password");
  bool dumped_current = false, dumped_next = false, dumped_channel = false;
  // The records of the first storage are searched too, so a secret logged while storing would also
  // fail the test.
  for (const auto& record : log_.records()) {
    EXPECT_EQ(record.text.find("depot-key-material"), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("depot-iv-material"), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("hunter2-password"), std::string::npos) << record.text;
    // Requiring the marker shows that a dump really met a secret and masked it. The absence of the
    // secrets alone would also hold if nothing had been dumped.
    const bool redacted = record.text.find("<redacted>") != std::string::npos;
    // rfind with position 0 tests whether the text starts with the given words. The results are
    // gathered with |= because each dump is just one record among many.
    dumped_current |= record.level == debug && redacted &&
                      record.text.rfind("Loaded current installation configuration:\n", 0) == 0;
    dumped_next |= record.level == debug && redacted &&
                   record.text.rfind("Loaded next installation configuration:\n", 0) == 0;
    dumped_channel |= record.level == debug && redacted && record.text.rfind("Loaded channel:\n", 0) == 0;
  }
  EXPECT_TRUE(dumped_current);
  EXPECT_TRUE(dumped_next);
  EXPECT_TRUE(dumped_channel);
  // The files must keep the real values, or a reload would lose them. The password in
  // pipeline.json is covered by the reload above.
  for (const char* file : {"current.json", "next.json"}) {
    EXPECT_NE(read_data(file).find("depot-key-material"), std::string::npos) << file;
    EXPECT_NE(read_data(file).find("depot-iv-material"), std::string::npos) << file;
  }
}

// Changes from several threads at once each save the whole depository under the writer lock:
// none is lost, in memory or in the file, and readers meanwhile see whole records.
TEST_F(FileStorageTest, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 4, kPerThread = 6;
  updates::Depository next = make_depository("9", {});
  // That is 24 depots, d0 to d23. Thread t takes the six from d(t * 6), so thread 2 has d12 to
  // d17. No depot is shared, hence each compare-and-set has to succeed.
  for (int i = 0; i < kThreads * kPerThread; ++i)
    *next.add_depots() = make_depot("d" + std::to_string(i), updates::Depot::REQUESTED);
  auto storage = prepared_storage();
  storage->store_next_depository(next);

  // The count covers the four workers and the test's own thread, so the changes and the reads
  // below are released together.
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(storage->change_depot_state("9", "d" + std::to_string(t * kPerThread + i),
                                                updates::Depot::REQUESTED, updates::Depot::DOWNLOADING));
    });
  start.arrive_and_wait();
  // States change while this runs but the number of depots does not, so a reader must count 24
  // each time.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(storage->get_depots("9").size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The threads use the storage and the latch by reference, so they must end before those go out
  // of scope, and before the final counts are taken.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(storage->get_depots_in_state("9", updates::Depot::DOWNLOADING).size(),
            static_cast<std::size_t>(kThreads * kPerThread));
  // Each save writes the whole depository, so the last one must hold the changes of all threads. A
  // save from an outdated copy would leave some depot REQUESTED here.
  const auto saved = nlohmann::json::parse(read_data("next.json"));
  for (const auto& depot : saved["depots"])
    EXPECT_EQ(depot["state"], "DOWNLOADING") << depot["name"];
}

// ---- the channel ----

TEST_F(FileStorageTest, ChannelFromPipelineJson) {
  const std::string host_warning_prefix = "Invalid provided update server hostname: ";
  const std::string empty_host = "Empty update server hostname provided.\nProceeding with default server.";
  const std::string empty_name = "Empty update channel name provided.\nProceeding with default name.";
  const std::string failed_info = "Loading pipeline.json failed. Proceeding with default channel config";
  // A converted member replaces the preset channel whole. With only a name given the host comes
  // back empty and is set to the default with a warning. A member that fails to convert, for an
  // unknown member or a wrong type, leaves the presets, so the name is public and not beta. Hosts
  // must match the list exactly: other case or a trailing slash is enough to lose them.
  struct {
    const char* label;
    std::string file;  // empty: no file
    std::string name, host, password;
    std::vector<std::string> warnings;
    // True only if no document could be used. A document without currentChannel, or with one that
    // does not convert, still counts as read, although the defaults come back.
    bool failed_read;
  } const cases[] = {
      {"no file", "", "public", kDefaultHost, "", {}, true},
      {"name only", R"({"currentChannel": {"name": "beta"}})", "beta", kDefaultHost, "", {empty_host}, false},
      {"empty name and host",
       R"({"currentChannel": {"name": "", "pipelineHost": "", "password": "pw"}})",
       "public",
       kDefaultHost,
       "pw",
       {empty_name, empty_host},
       false},
      {"second listed host",
       R"({"currentChannel": {"name": "beta", "pipelineHost": "https://pipeline-std.example.com"}})",
       "beta",
       kSecondHost,
       "",
       {},
       false},
      {"host in other case",
       R"({"currentChannel": {"name": "beta", "pipelineHost": "https://PIPELINE.example.com"}})",
       "beta",
       kDefaultHost,
       "",
       {host_warning_prefix + "https://PIPELINE.example.com\nProceeding with default server."},
       false},
      {"host with trailing slash",
       R"({"currentChannel": {"name": "beta", "pipelineHost": "https://pipeline.example.com/"}})",
       "beta",
       kDefaultHost,
       "",
       {host_warning_prefix + "https://pipeline.example.com/\nProceeding with default server."},
       false},
      {"top-level array", R"([{"currentChannel": {"name": "beta"}}])", "public", kDefaultHost, "", {}, true},
      {"not JSON", "currentChannel: beta", "public", kDefaultHost, "", {}, true},
      {"without currentChannel", R"({"channel": {"name": "beta"}})", "public", kDefaultHost, "", {}, false},
      {"unknown member",
       R"({"currentChannel": {"name": "beta", "colour": "red"}})",
       "public",
       kDefaultHost,
       "",
       {},
       false},
      {"wrong type", R"({"currentChannel": {"name": 5}})", "public", kDefaultHost, "", {}, false},
  };
  // One storage can serve all rows because the channel is read from its file on each query.
  auto storage = prepared_storage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the row that has no file would see the one left by an earlier row.
    std::filesystem::remove(data("pipeline.json"));
    if (!c.file.empty()) write_data("pipeline.json", c.file);
    // A capture for each row keeps a warning of an earlier row from satisfying this one.
    testing_support::LogCapture log;
    const auto channel = storage->get_channel_configuration();
    EXPECT_EQ(channel.name(), c.name);
    EXPECT_EQ(channel.pipeline_host(), c.host);
    EXPECT_EQ(channel.password(), c.password);
    for (const auto& warning : c.warnings) EXPECT_TRUE(log.contains(warn, warning)) << warning;
    EXPECT_EQ(log.contains(info, failed_info), c.failed_read);
    const bool parse_warning = log.contains_prefix(
        warn, "Failed to load pipeline configuration from '" + data("pipeline.json").string() + "': ");
    // A missing file gives only the info line. The warning, which carries the reason, needs a file
    // that was there and was refused.
    EXPECT_EQ(parse_warning, c.failed_read && !c.file.empty());
    // Rows without expected warnings must also be free of the empty-name and invalid-host ones, so
    // a value that was accepted is not reported.
    if (c.warnings.empty()) {
      EXPECT_FALSE(log.contains(warn, empty_name));
      EXPECT_FALSE(log.contains_prefix(warn, host_warning_prefix));
    }
  }
}

// Every state file read as JSON, nested one level over the limit, deep enough to break a recursive
// copy, holding a number beyond a double, or of the wrong type where an object is expected: the
// storage answers its defaults without throwing, says why at the file's log level, and writes
// nothing.
TEST_F(FileStorageTest, StateFilesNestedTooDeepOrOutOfRangeReadAsTheirDefaults) {
  // Gives depth opening brackets followed by as many closing ones. Inside two enclosing levels,
  // nested(63) makes 2 + 63 = 65, one more than the 64 allowed.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string channel_failed =
      "Failed to load pipeline configuration from '" + data("pipeline.json").string() + "': ";
  const std::string keys_failed = "Failed to parse keys.json file: ";
  const std::string groups_failed =
      "Failed to read file " + data("groups.json").string() + " with exception : ";
  const std::string too_deep = "nesting deeper than 64 levels";
  // 1e999 is beyond the range of a double, and the parser refuses the whole document for it. In
  // the pipeline.json row the number stands in an unrelated member, and the valid channel beside
  // it is lost as well.
  const std::string out_of_range = "[json.exception.out_of_range.406]";
  // Left open after lastModified on purpose: the row that uses it adds the number and the closing
  // brackets.
  const std::string group = R"({"uuid": "0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10", "lastModified": )";
  const struct {
    const char* file;
    std::string text;
    spdlog::level::level_enum level;
    std::string line;  // the start of the line that says why
  } cases[] = {
      {"pipeline.json", R"({"currentChannel": {"name": )" + nested(63) + "}}", warn,
       channel_failed + too_deep},
      {"pipeline.json", R"({"currentChannel": )" + nested(100000) + "}", warn, channel_failed + too_deep},
      {"pipeline.json", R"({"currentChannel": {"name": "beta"}, "n": 1e999})", warn,
       channel_failed + out_of_range},
      {"pipeline.json", R"([{"currentChannel": {"name": "beta"}}])", warn,
       channel_failed + "the document is array, not an object"},
      {"keys.json", R"({"keys": [)" + nested(63) + "]}", err, keys_failed + too_deep},
      {"keys.json", R"({"keys": )" + nested(100000) + "}", err, keys_failed + too_deep},
      {"keys.json", R"({"keys": [{"name": "k", "lastModified": 1e999}]})", err, keys_failed + out_of_range},
      {"groups.json", R"({"additionalGroups": [)" + nested(63) + "]}", err, groups_failed + too_deep},
      {"groups.json", R"({"additionalGroups": )" + nested(100000) + "}", err, groups_failed + too_deep},
      {"groups.json", R"({"additionalGroups": [)" + group + "1e999}]}", err, groups_failed + out_of_range},
      {"groups.json", R"({"additionalGroups": [["x"]]})", err,
       groups_failed + "[json.exception.type_error.305]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.text.substr(0, 60));
    // The whole folder goes, so that the row's file is the only one in it and the count at the end
    // of the loop is exact.
    std::filesystem::remove_all(data_folder());
    write_data(c.file, c.text);
    // Capturing starts before the storage is built, so a reason logged during loading is found as
    // well as one logged by a query.
    testing_support::LogCapture log;
    auto storage = prepared_storage();
    // The three queries run in each row. Whichever file is bad, its reader is used, and the others
    // must cope with a missing file.
    const auto channel = storage->get_channel_configuration();
    EXPECT_EQ(channel.name(), "public");
    EXPECT_EQ(channel.pipeline_host(), kDefaultHost);
    EXPECT_TRUE(storage->are_keys_json_missing());
    EXPECT_TRUE(storage->get_additional_groups().empty());
    EXPECT_TRUE(log.contains_prefix(c.level, c.line));
    EXPECT_EQ(read_data(c.file), c.text) << "reading writes nothing";
    // The distance between the iterators is the number of entries. Just one means that no other
    // state file and no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_folder()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(FileStorageTest, PipelineJsonHasItsExactFormAndAnUnlistedHostIsNeverWritten) {
  auto storage = prepared_storage();
  updates::Channel channel;
  channel.set_name("beta");
  channel.set_password("s3cr3t-password");
  // This host is on the list but is not the default, so reading it back shows that a listed host
  // is kept as given.
  channel.set_pipeline_host(kSecondHost);
  channel.add_access_groups("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
  storage->set_channel_configuration(channel);
  EXPECT_EQ(read_data("pipeline.json"), golden("pipeline.json"));
  EXPECT_TRUE(same(storage->get_channel_configuration(), channel));

  channel.set_pipeline_host("https://evil.example.net");
  // The host is checked before writing, so the file gets the default one. The check on reading
  // alone would leave the unlisted host on disk.
  storage->set_channel_configuration(channel);
  EXPECT_TRUE(log_.contains(warn,
                            "Invalid provided update server hostname: https://evil.example.net\n"
                            "Proceeding with default server."));
  const auto stored = nlohmann::json::parse(read_data("pipeline.json"));
  EXPECT_EQ(stored["currentChannel"]["pipelineHost"], kDefaultHost);
  // Only the host is replaced; the rest of the channel is stored as given.
  EXPECT_EQ(stored["currentChannel"]["password"], "s3cr3t-password");
}

// ---- the periodic check ----

TEST_F(FileStorageTest, PeriodicCheckJsonKeepsTheSchemaOrderAndReadsAbsentMembersAsDefaults) {
  auto storage = prepared_storage();
  updates::PeriodicCheck periodic;
  periodic.set_check_periodically(true);
  periodic.set_interval_in_seconds(3600);
  periodic.set_next_check_due_date("2024-06-01 12:00:00");
  // False is the opposite of what the getter falls back to, so reading it back proves that the
  // file was used.
  periodic.set_download_automatically(false);
  periodic.set_next_check_due_timestamp("1717243200");
  storage->set_periodic_check_configuration(periodic);
  EXPECT_EQ(read_data("periodic_check.json"), golden("periodic_check.json"));
  EXPECT_TRUE(same(storage->get_periodic_check_configuration(), periodic));

  // An unknown member is ignored here, whereas in the channel it makes the conversion fail. As the
  // file converts, the flags it leaves out read as false and the preset true is lost.
  write_data("periodic_check.json", R"({"intervalInSeconds": 3600, "somethingNew": 1})");
  const auto partial = storage->get_periodic_check_configuration();
  EXPECT_EQ(partial.interval_in_seconds(), 3600u);
  EXPECT_FALSE(partial.check_periodically());
  EXPECT_FALSE(partial.download_automatically());

  // The text is not a number, so the conversion fails and the presets stay: true for both flags
  // and no interval.
  write_data("periodic_check.json", R"({"intervalInSeconds": "soon"})");
  const auto invalid = storage->get_periodic_check_configuration();
  EXPECT_TRUE(invalid.check_periodically());
  EXPECT_TRUE(invalid.download_automatically());
  EXPECT_EQ(invalid.interval_in_seconds(), 0u);
}

// A save that fails (here: the temporary file's place is taken by a folder) logs the file's
// error line, keeps the change in memory and leaves the old file whole.
TEST_F(FileStorageTest, AFailedSaveLogsAndKeepsTheChangeInMemory) {
  auto storage = prepared_storage();
  storage->store_next_depository(make_depository("1", {make_depot("a", updates::Depot::REQUESTED)}));
  storage->promote_next_to_current();
  const std::string before = read_data("current.json");
  root_.write_file(std::filesystem::path(kDataFolder) / "current.temp" / "blocker", "");

  // The result is true although nothing reached the file. It tells that the state matched and was
  // changed, not that the change was saved.
  EXPECT_TRUE(storage->change_depot_state("1", "a", updates::Depot::REQUESTED, updates::Depot::DOWNLOADING));
  EXPECT_TRUE(log_.contains(
      err, "Failed to store pipeline configuration to '" + data("current.json").string() + "'!\n"));
  EXPECT_EQ(read_data("current.json"), before);
  // Memory and file now disagree. A restart at this point would bring back REQUESTED.
  EXPECT_EQ(storage->get_depot_state("1", "a"), updates::Depot::DOWNLOADING);

  root_.write_file(std::filesystem::path(kDataFolder) / "periodic_check.temp" / "blocker", "");
  storage->set_periodic_check_configuration(updates::PeriodicCheck());
  // Only the log tells of this failure, because the setter returns nothing.
  EXPECT_TRUE(log_.contains(
      err, "Failed to store pipeline periodic info to '" + data("periodic_check.json").string() + "'\n"));
}

TEST_F(FileStorageTest, ARefusedRenameLeavesThePreviousFileWholeAndTheNextSaveWritesIt) {
  auto storage = prepared_storage();
  storage->store_next_depository(make_depository("1", {make_depot("a", updates::Depot::REQUESTED)}));
  storage->promote_next_to_current();
  const std::string before = read_data("current.json");
  {
    // The refusal holds while this object lives, hence the block: the save after it must be able
    // to rename again.
    auto armed = standins::faults::arm(standins::faults::file_rename, {.match = "*current.*"});
    EXPECT_TRUE(storage->change_depot_state("1", "a", updates::Depot::REQUESTED, updates::Depot::DOWNLOADING));
    EXPECT_TRUE(log_.contains(
        err, "Failed to store pipeline configuration to '" + data("current.json").string() + "'!\n"));
    // New content takes the file's place only through the rename, so a refusal at that step leaves
    // the old bytes as they were.
    EXPECT_EQ(read_data("current.json"), before);
  }
  // Memory kept the change, and the next save carries it to the file.
  EXPECT_TRUE(storage->change_depot_state("1", "a", updates::Depot::DOWNLOADING, updates::Depot::VERIFIED));
  const auto saved = nlohmann::json::parse(read_data("current.json"));
  // The file goes straight from REQUESTED to VERIFIED, because a save writes what memory holds and
  // does not repeat the failed one.
  EXPECT_EQ(saved["depots"][0]["state"], "VERIFIED") << saved.dump();
}

}  // namespace
}  // namespace norv::pipeline::testing
