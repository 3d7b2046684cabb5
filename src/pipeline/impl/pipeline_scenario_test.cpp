// End-to-end scenarios: a fresh root, the depot service on two loopback HTTPS servers, a real
// pipeline built from a test configuration, recorded callbacks.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio.hpp>

#include "standins/clock.h"
#include "standins/faults.h"

#include "pipeline/impl/pipeline_test_support.h"
#include "testing/pipeline_context/recording_download_context.h"
#include "testing/threads.h"
#include "testing/waits.h"

namespace norv::pipeline::test {
namespace {

namespace fs = std::filesystem;
using S = updates::Status_State;
using testing_support::WaitUntil;
using testing_support::http::Answer;

class PipelineScenario : public PipelineScenarioTest {};

bool has_depot(const updates::Depository& depository, const std::string& name) {
  for (const auto& depot : depository.depots())
    if (depot.name() == name) return true;
  return false;
}

TEST_F(PipelineScenario, FullUpdateEndsReadyWithConditionsAppliedAndCapsulesCached) {
  install_current(updates::Depot_State_PRESENT);
  auto& p = build();
  EXPECT_EQ(p.check_for_updates(), S::Status_State_CHECKING_FOR_UPDATES);
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
  EXPECT_EQ(distinct_states(),
            (std::vector<State>{S::Status_State_CHECKING_FOR_UPDATES, S::Status_State_UPDATE_AVAILABLE,
                                S::Status_State_UPDATE_DOWNLOADING, S::Status_State_UPDATE_UNPACKING,
                                S::Status_State_UPDATE_READY}));

  const auto next = p.get_next_depository();
  EXPECT_EQ(next.build_id(), "101");
  EXPECT_FALSE(has_depot(next, "D2")) << "platformOnly osx";
  for (const auto& depot : next.depots())
    for (const auto& dependency : depot.depends_on()) EXPECT_NE(dependency, "D2") << depot.name();
  EXPECT_TRUE(fs::exists(data_folder_ / "depots/101/features_config/features.json"));
  EXPECT_TRUE(fs::exists(data_folder_ / "depots/101/D1/sub/b.txt"));
  EXPECT_EQ(p.get_depot("101", "D1").state(), updates::Depot_State_PRESENT);
  for (const auto& depot : next.depots()) {
    if (depot.state() != updates::Depot_State_PRESENT) continue;
    EXPECT_EQ(fs::exists(data_folder_ / "cache" / depot.mac()), depot.name() != "norvcorvidaplus")
        << depot.name();
  }
  // The copies and downloads of this run are gone from the private folder.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return !fs::exists(data_folder_ / "tmp") || fs::is_empty(data_folder_ / "tmp"); }));
}

TEST_F(PipelineScenario, WithoutAutomaticDownloadTheUpdateWaitsAvailable) {
  install_current(updates::Depot_State_PRESENT);
  auto& p = build();
  p.set_download_automatically(false);
  p.check_for_updates();
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_AVAILABLE, S::Status_State_UPDATER_ERROR}));
  EXPECT_EQ(distinct_states(),
            (std::vector<State>{S::Status_State_CHECKING_FOR_UPDATES, S::Status_State_UPDATE_AVAILABLE}));
  EXPECT_EQ(p.get_depot("101", "D1").state(), updates::Depot_State_ABSENT);

  EXPECT_EQ(p.download_updates(), S::Status_State_UPDATE_DOWNLOADING);
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
  EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATE_READY);
}

TEST_F(PipelineScenario, SameBuildIsNoUpdateWithoutDetailsRequest) {
  store_next(depository_of(tree_.next, updates::Depot_State_ABSENT));
  {
    auto storage = std::make_shared<pipeline_file_storage>(configuration());
    storage->prepare();
    storage->promote_next_to_current();
    // Keys on file: nothing to fetch again.
    updates::AccessGroup group;
    group.set_access_group(service::kAccessGroup);
    auto* key = group.add_keys();
    key->set_name(tree_.key.name);
    key->set_version(1);
    key->set_key(testing_support::capsule_fixture::base64(tree_.key.bytes));
    storage->add_keys(group);
  }
  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(wait_for_state(S::Status_State_NO_UPDATES));
  const auto last = statuses().back();
  EXPECT_EQ(last.state(), S::Status_State_NO_UPDATES);
  EXPECT_EQ(last.error_message(), "The build (101) offered on this channel (public) is already installed.");
  EXPECT_EQ(requests("update.json"), 1u);
  EXPECT_EQ(requests("details.json"), 0u);
}

// A check that finds nothing new (the details document still describes the installed build,
// or only the keys were fetched again) reports the stored NEXT build ready only when it is whole,
// and then by its own build id; the key document is missing, so no keys arrive either.
TEST_F(PipelineScenario, NothingNewIsReadyOnlyWithAWholeNextBuildNamedByItsId) {
  struct Case {
    const char* name;
    int offered;                      // the update document's build
    updates::Depot_State next_state;  // of every depot of the stored NEXT build 101
    State state;
    std::string message;
  };
  const Case cases[] = {
      {"details lag, NEXT incomplete", 101, updates::Depot_State_ABSENT, S::Status_State_NO_UPDATES,
       "The actual build (100) offered on this channel (public) is already installed."},
      {"details lag, NEXT whole", 101, updates::Depot_State_PRESENT, S::Status_State_UPDATE_READY,
       "The next build (101) offered on this channel (public) is ready to install."},
      {"keys fetched again, NEXT incomplete", 100, updates::Depot_State_ABSENT, S::Status_State_NO_UPDATES,
       "The actual build () offered on this channel (public) is already installed."},
  };
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);
  std::ofstream(base / "details.json", std::ios::trunc) << service::details_document(tree_.current);
  fs::remove(tree_.root / "pipeline/v2/access" / service::kAccessGroup / "content.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(base / "update.json", std::ios::trunc)
        << "{\"buildId\": " << c.offered << ", \"version\": \"1.1.0\"}";
    fs::remove_all(data_folder_);
    install_current(updates::Depot_State_PRESENT);
    store_next(depository_of(tree_.next, c.next_state));
    statuses_.clear();
    auto& p = build();
    p.check_for_updates();
    ASSERT_TRUE(wait_for_any({S::Status_State_NO_UPDATES, S::Status_State_UPDATE_READY}));
    const auto last = statuses().back();
    EXPECT_EQ(last.state(), c.state);
    EXPECT_EQ(last.error_message(), c.message);
    EXPECT_EQ(p.get_next_depository().build_id(), "101");
    release_pipeline();
  }
}

TEST_F(PipelineScenario, FlippedByteWithMatchingMacIsInvalidWith703) {
  // D1's capsule is replaced by one with a byte flipped; its MAC in the details matches the
  // damaged bytes, so only the signature can tell.
  install_current(updates::Depot_State_PRESENT);
  auto damaged = tree_.depot(tree_.next, "D1");
  damaged.capsule[damaged.capsule.size() / 2] ^= 0x01;
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);
  std::ofstream(base / damaged.url, std::ios::binary | std::ios::trunc) << damaged.capsule;
  std::ofstream(base / (damaged.url + ".xz"), std::ios::binary | std::ios::trunc)
      << testing_support::capsule_fixture::xz_compress(damaged.capsule);
  auto next = tree_.next;
  for (auto& depot : next.depots)
    if (depot.name == "D1") depot.mac = testing_support::capsule_fixture::sha256_hex(damaged.capsule);
  std::ofstream(base / "details.json", std::ios::trunc) << service::details_document(next);

  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(wait_for_state(S::Status_State_UPDATER_ERROR));
  const auto error = [&] {
    for (const auto& status : statuses())
      if (status.state() == S::Status_State_UPDATER_ERROR) return status;
    return updates::Status{};
  }();
  EXPECT_EQ(error.error_code(), 703);
  EXPECT_EQ(error.error_message(), "Invalid signature for depot 'D1'");
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return p.get_depot("101", "D1").state() == updates::Depot_State_INVALID; }));
  EXPECT_FALSE(fs::exists(data_folder_ / "depots/101/D1"));
  for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_READY);
}

// A cache entry that a crash cut short holds bytes that are not its MAC's: it is dropped without
// an error and the depot downloaded, and the entry is whole afterwards.
TEST_F(PipelineScenario, ACutCacheEntryIsDroppedQuietlyAndTheDepotDownloaded) {
  install_current(updates::Depot_State_PRESENT);
  const auto d1 = tree_.depot(tree_.next, "D1");
  fs::create_directories(data_folder_ / "cache");
  std::ofstream(data_folder_ / "cache" / d1.mac, std::ios::binary)
      << d1.capsule.substr(0, d1.capsule.size() / 2);
  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
  for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATER_ERROR);
  EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATE_READY);
  EXPECT_EQ(p.get_depot("101", "D1").state(), updates::Depot_State_PRESENT);
  EXPECT_EQ(requests("depots/101/D1.xz"), 1u);
  std::ifstream entry(data_folder_ / "cache" / d1.mac, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(entry), {}), d1.capsule);
}

// A copy of a whole cache entry that fails on the way (the volume full) says nothing against the
// entry: the depot is downloaded, and the entry stays as it was, never removed and written anew.
// The depot is the first one a check asks for, so that its copy is the first file written to the
// pipeline's private folder, where the fault point waits.
TEST_F(PipelineScenario, ACacheCopyThatFailsKeepsTheEntryAndTheDepotIsDownloaded) {
  install_current(updates::Depot_State_PRESENT);
  const auto features = tree_.depot(tree_.next, "features_config");
  fs::create_directories(data_folder_ / "cache");
  const fs::path entry = data_folder_ / "cache" / features.mac;
  std::ofstream(entry, std::ios::binary) << features.capsule;
  // A second name for the entry's file: it is still the entry's only while the entry stays.
  const fs::path witness = root_ / "witness";
  fs::create_hard_link(entry, witness);
  const auto full = standins::faults::arm(standins::faults::fs_write,
                                          {.match = (data_folder_ / "tmp").string() + "/*", .times = 1});

  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
  EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATE_READY);
  EXPECT_EQ(p.get_depot("101", "features_config").state(), updates::Depot_State_PRESENT);
  EXPECT_EQ(requests("depots/101/features_config.xz"), 1u);
  EXPECT_TRUE(fs::equivalent(entry, witness)) << "the entry was removed and written again";
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to use cache entry for features_config "));
  EXPECT_FALSE(log_.contains_prefix(spdlog::level::info, "Removing cache entry for features_config"));
}

// A whole cache entry whose signature is rejected leaves the depot INVALID with 703, and no
// download starts for it: the depot is no longer REQUESTED.
TEST_F(PipelineScenario, ADepotRejectedOnTheCachePathIsNotDownloaded) {
  install_current(updates::Depot_State_PRESENT);
  auto next = tree_.next;
  for (auto& depot : next.depots)
    if (depot.name == "D1") depot.signature = tree_.depot(tree_.next, "D2").signature;
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);
  std::ofstream(base / "details.json", std::ios::trunc) << service::details_document(next);
  const auto d1 = tree_.depot(tree_.next, "D1");
  fs::create_directories(data_folder_ / "cache");
  std::ofstream(data_folder_ / "cache" / d1.mac, std::ios::binary) << d1.capsule;

  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(WaitUntil([&] {
    return p.get_next_depository().build_id() == "101" &&
           p.get_depot("101", "norvcorvidaplus").state() == updates::Depot_State_PRESENT;
  }));
  EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATER_ERROR);
  EXPECT_EQ(p.get_status().error_code(), 703);
  EXPECT_EQ(p.get_depot("101", "D1").state(), updates::Depot_State_INVALID);
  release_pipeline();  // every download the run started has ended
  EXPECT_EQ(requests("depots/101/D1.xz") + requests("depots/101/D1"), 0u);
}

// A CURRENT depot whose download failed with an error is requested again and arrives: its error
// goes, and the status is what it was before.
TEST_F(PipelineScenario, ADepotThatArrivesAfterItsErrorTakesTheErrorBack) {
  // Build 100 with a third depot, D3 (D2's capsule), left ABSENT to be asked for later.
  auto current = depository_of(tree_.current, updates::Depot_State_ABSENT);
  auto* d3 = current.add_depots();
  *d3 = current.depots(1);
  d3->set_name("D3");
  store_next(current);
  {
    auto storage = std::make_shared<pipeline_file_storage>(configuration());
    storage->prepare();
    storage->promote_next_to_current();
  }
  for (const char* path : {"depots/100/D1.xz", "depots/100/D1"})
    first_.set(tree_.path(path), Answer{.status = 404});

  auto& p = build();
  p.start();  // D1 is required (D2 with it): downloaded at once, and D1 is not found
  ASSERT_TRUE(WaitUntil([&] {
    const auto all = statuses();
    return std::any_of(all.begin(), all.end(), [](const auto& status) { return status.error_code() == 8; });
  }));
  EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATER_ERROR);
  EXPECT_EQ(p.get_depot("100", "D1").state(), updates::Depot_State_REQUESTED);

  const auto d1 = tree_.depot(tree_.current, "D1");
  first_.set(tree_.path("depots/100/D1.xz"),
             Answer{.body = testing_support::capsule_fixture::xz_compress(d1.capsule)});
  first_.set(tree_.path("depots/100/D1"), Answer{.body = d1.capsule});
  p.download_depot("D3");  // requests the CURRENT build's depots again, D1 among them
  ASSERT_TRUE(WaitUntil([&] { return p.get_depot("100", "D1").state() == updates::Depot_State_PRESENT; }));
  const auto status = p.get_status();
  EXPECT_EQ(status.state(), S::Status_State_NO_UPDATES);
  EXPECT_EQ(status.error_code(), 0);
  EXPECT_EQ(status.error_message(), "");
}

TEST_F(PipelineScenario, RequiredEncryptedDepotUnpacksWithItsGroupKeyAndIs704WithoutIt) {
  for (const bool key_published : {true, false}) {
    SCOPED_TRACE(key_published ? "key published" : "key missing");
    remake_tree({.encrypted_required = true, .publish_key = key_published});
    fs::remove_all(data_folder_);
    install_current(updates::Depot_State_PRESENT);
    statuses_.clear();
    auto& p = build();
    p.check_for_updates();
    ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
    if (key_published) {
      EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATE_READY);
      EXPECT_EQ(p.get_depot("101", "E1").state(), updates::Depot_State_PRESENT);
      EXPECT_TRUE(fs::exists(data_folder_ / "depots/101/E1/secret.txt"));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return p.get_status().state() == S::Status_State_UPDATER_ERROR; }));
      EXPECT_EQ(p.get_status().error_code(), 704);
      EXPECT_EQ(p.get_depot("101", "E1").state(), updates::Depot_State_ABSENT);
      EXPECT_FALSE(fs::exists(data_folder_ / "depots/101/E1"));
      EXPECT_FALSE(log_.matching("No key to unpack capsule E1").empty());
      for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_READY);
    }
    release_pipeline();
  }
}

TEST_F(PipelineScenario, DamagedCapsuleIs704AndNeverReady) {
  // A capsule whose signature and MAC match but whose body the reader rejects.
  install_current(updates::Depot_State_PRESENT);
  auto next = tree_.next;
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);
  for (auto& depot : next.depots) {
    if (depot.name != "D1") continue;
    depot.capsule = "NOT A CAPSULE AT ALL";
    depot.mac = testing_support::capsule_fixture::sha256_hex(depot.capsule);
    depot.signature = testing_support::capsule_fixture::sign_capsule_hex(
        depot.capsule, testing_support::capsule_fixture::read_key_file("corvidaplus.private.pem"));
    std::ofstream(base / depot.url, std::ios::binary | std::ios::trunc) << depot.capsule;
    std::ofstream(base / (depot.url + ".xz"), std::ios::binary | std::ios::trunc)
        << testing_support::capsule_fixture::xz_compress(depot.capsule);
  }
  std::ofstream(base / "details.json", std::ios::trunc) << service::details_document(next);
  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(wait_for_state(S::Status_State_UPDATER_ERROR));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return p.get_depot("101", "D1").state() == updates::Depot_State_ABSENT; }));
  EXPECT_EQ(p.get_status().error_code(), 704);
  EXPECT_FALSE(fs::exists(data_folder_ / "depots/101/D1"));
  for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_READY);
}

TEST_F(PipelineScenario, DocumentErrorsEndTheCheckWithTheirCodes) {
  auto unsigned_next = tree_.next;
  std::string unsigned_details = service::details_document(unsigned_next);
  {
    auto document = nlohmann::json::parse(unsigned_details);
    document["depots"][1].erase("signatures");
    unsigned_details = document.dump();
  }
  auto dot_dot = nlohmann::json::parse(service::details_document(tree_.next));
  dot_dot["depots"][1]["name"] = "..";
  struct Case {
    std::string file;
    std::string body;
    std::int32_t code;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"update.json", "", 600, "Update summary is empty!"},
      {"update.json", "[1, 2]", 602, "Update summary is not valid!"},
      {"details.json", "", 700, "Update summary is empty!"},
      {"details.json", "{ not json", 701, "Exception while parsing update details: "},
      {"details.json", dot_dot.dump(), 702, "Update summary is not valid!"},
      {"details.json", unsigned_details, 703, "Exception while unpacking update summary: "},
  };
  install_current(updates::Depot_State_PRESENT);
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);
  const std::string good_update = "{\"buildId\": 101, \"version\": \"1.1.0\"}";
  const std::string good_details = service::details_document(tree_.next);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code));
    std::ofstream(base / "update.json", std::ios::trunc) << good_update;
    std::ofstream(base / "details.json", std::ios::trunc) << good_details;
    std::ofstream(base / c.file, std::ios::trunc) << c.body;
    statuses_.clear();
    auto& p = build();
    p.check_for_updates();
    ASSERT_TRUE(wait_for_state(S::Status_State_UPDATER_ERROR));
    updates::Status error;
    for (const auto& status : statuses())
      if (status.state() == S::Status_State_UPDATER_ERROR) error = status;
    EXPECT_EQ(error.error_code(), c.code);
    EXPECT_EQ(error.error_message().rfind(c.message_prefix, 0), 0u) << error.error_message();
    // The details batch still ends with a result, which finds nothing new.
    if (c.file == "details.json") {
      ASSERT_TRUE(WaitUntil([&] { return states().back() == S::Status_State_NO_UPDATES; }));
    }
    EXPECT_EQ(p.get_next_depository().build_id(), "") << "nothing is stored from a bad document";
    for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_AVAILABLE);
    release_pipeline();
  }
}

TEST_F(PipelineScenario, DeltaAgainstTheCachedCapsuleThenXzWhenTheDeltaIsBad) {
  flags_.xdelta_enabled = true;
  const auto old_d1 = tree_.depot(tree_.current, "D1");  // copies: remake_tree replaces the tree
  const auto new_d1 = tree_.depot(tree_.next, "D1");
  const std::string delta = "depots/101/D1.delta-" + old_d1.mac;
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);
  for (const bool bad_delta : {false, true}) {
    SCOPED_TRACE(bad_delta ? "bad delta" : "good delta");
    remake_tree({});
    fs::remove_all(data_folder_);
    if (bad_delta) std::ofstream(base / delta, std::ios::binary | std::ios::trunc) << "not a VCDIFF delta";
    install_current(updates::Depot_State_PRESENT);
    fs::create_directories(data_folder_ / "cache");
    std::ofstream(data_folder_ / "cache" / old_d1.mac, std::ios::binary) << old_d1.capsule;
    const std::size_t deltas = requests(delta), xzs = requests("depots/101/D1.xz"),
                      plains = requests("depots/101/D1");
    statuses_.clear();
    auto& p = build();
    p.check_for_updates();
    ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
    EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATE_READY);
    EXPECT_EQ(requests(delta) - deltas, 1u);
    EXPECT_EQ(requests("depots/101/D1.xz") - xzs, bad_delta ? 1u : 0u);
    EXPECT_EQ(requests("depots/101/D1") - plains, 0u);
    EXPECT_TRUE(fs::exists(data_folder_ / "cache" / new_d1.mac));
    release_pipeline();
  }
}

// The owner may let the core go while a job still finishes a depot (the service stopping, the
// pipeline built again): the job's worker then holds the core last, the core ends there, and the
// job ends after it. A delta job holds a stream of the core's capsule cache until it ends. The
// owner's hold goes from the depot-info callback as the delta's depot is verified. The build's
// other depots come from the cache, so the delta job is the run's only job and its worker nearly
// always the last to hold the core; as that is still up to timing, the run is made twice.
TEST_F(PipelineScenario, TheCoreMayEndWhileItsDeltaJobFinishes) {
  flags_.xdelta_enabled = true;
  const auto old_d1 = tree_.depot(tree_.current, "D1");
  const std::string delta = "depots/101/D1.delta-" + old_d1.mac;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(data_folder_);
    install_current(updates::Depot_State_PRESENT);
    fs::create_directories(data_folder_ / "cache");
    std::ofstream(data_folder_ / "cache" / old_d1.mac, std::ios::binary) << old_d1.capsule;
    for (const char* name : {"features_config", "norvcorvidaplus"}) {
      const auto& depot = tree_.depot(tree_.next, name);
      std::ofstream(data_folder_ / "cache" / depot.mac, std::ios::binary) << depot.capsule;
    }
    const std::size_t deltas = requests(delta);

    build();
    std::shared_ptr<pipeline_impl> core = pipeline_;  // the owner's hold stays in pipeline_
    const std::weak_ptr<pipeline_storage> storage = core->get_storage();
    core->set_depot_info_callback([this](const updates::Depot_Info& info) {
      std::lock_guard lock(mutex_);
      if (info.name() == "D1" && info.build_id() == "101" && info.state() == updates::Depot_State_VERIFYING)
        pipeline_.reset();
    });
    core->check_for_updates();
    core.reset();  // from here on only the owner's hold and the jobs' own keep the core

    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex_);
      return !pipeline_;
    })) << "D1 was never verified";
    wait_for_core_end(storage);
    EXPECT_EQ(requests(delta) - deltas, 1u);
  }
}

// The keymaster reports to the configuration's handler, as the rest of the core does: a key
// document the service answers with 404 gives a "keymaster" error event naming it.
TEST_F(PipelineScenario, TheKeymasterReportsToTheConfigurationsHandler) {
  const auto handler = std::make_shared<testing_support::pipeline::RecordingReportingHandler>();
  reporting_handler_ = handler;
  const std::string key_document =
      "/pipeline/v2/access/" + std::string(service::kAccessGroup) + "/content.json";
  fs::remove(tree_.root / key_document.substr(1));
  install_current(updates::Depot_State_PRESENT);
  auto& p = build();
  p.check_for_updates();
  const auto reported = [&] {
    for (const auto& event : handler->events())
      if (event.level == "error" && event.category == "keymaster" &&
          event.text.rfind("Download error for https://127.0.0.1:", 0) == 0 &&
          event.text.find(key_document + " : ") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(reported)) << "the key document's 404 was not reported";
}

// A download's progress timer may hold the core last: its report reaches the core through the
// job's group, which holds the core while the report runs (under the core's lock, into the status
// callback), and the owner may let go meanwhile. The core then ends on the timer's thread, and
// the group after it, which holds the downloader. The downloader's end aborts the job and waits
// for its worker, and that worker, its download aborted, joins the timer's thread: the end must
// not run there. D1's capsule comes slowly so that its progress is reported; the other depots
// come from the cache, so D1 is the run's only job. The status callback holds the first report
// made on the timer's thread until the owner has let go.
TEST_F(PipelineScenario, TheCoreMayEndWhileADownloadReportsProgress) {
  install_current(updates::Depot_State_PRESENT);
  fs::create_directories(data_folder_ / "cache");
  for (const char* name : {"features_config", "norvcorvidaplus"}) {
    const auto& depot = tree_.depot(tree_.next, name);
    std::ofstream(data_folder_ / "cache" / depot.mac, std::ios::binary) << depot.capsule;
  }
  const std::string capsule_path = tree_.path("depots/101/D1.xz");
  std::ifstream file(tree_.root / capsule_path.substr(1), std::ios::binary);
  const std::string capsule{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(capsule.empty());
  // About four seconds: the group reports at most once a second, on a timer tick.
  const int rate = std::max<int>(10, static_cast<int>(capsule.size() / 4));
  for (auto* server : {&first_, &second_})
    server->set(capsule_path, Answer{.body = capsule, .drip_bytes_per_second = rate});

  struct report_hold {
    std::atomic<bool> held{false};
    testing_support::EventCount under_way;
    testing_support::EventCount owner_gone;
  };
  const auto hold = std::make_shared<report_hold>();
  build();
  std::shared_ptr<pipeline_impl> core = pipeline_;  // the owner's hold stays in pipeline_
  const std::weak_ptr<pipeline_storage> storage = core->get_storage();
  core->set_status_callback([hold](const updates::Status& status) {
    if (status.progress().type() != updates::Status::DOWNLOAD || status.progress().download_size() == 0)
      return;
    if (testing_support::CurrentThreadName() != "(Periodic Timer") return;
    if (hold->held.exchange(true)) return;
    hold->under_way.Add();
    hold->owner_gone.WaitFor(1);
  });
  core->check_for_updates();
  core.reset();

  ASSERT_TRUE(hold->under_way.WaitFor(1)) << "no progress was reported from a progress timer";
  {
    std::lock_guard lock(mutex_);
    pipeline_.reset();  // not the last hold: the report's is
  }
  hold->owner_gone.Add();
  wait_for_core_end(storage);
}

// A port on which nothing listens: bound, then closed.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST_F(PipelineScenario, TransferFailuresRetryOnTheVirtualClockAndEndWithTheirCodes) {
  const auto clock = standins::clock::use_virtual();
  install_current(updates::Depot_State_PRESENT);
  const fs::path base = tree_.root / tree_.update_base_path.substr(1);

  // update.json missing: one pass, then 8.
  fs::rename(base / "update.json", base / "update.json.away");
  auto& p = build();
  p.check_for_updates();
  ASSERT_TRUE(wait_for_state(S::Status_State_UPDATER_ERROR));
  EXPECT_EQ(p.get_status().error_code(), 8);
  EXPECT_EQ(p.get_status().error_message(), "Failed to download update summary!");
  EXPECT_EQ(requests("update.json"), 2u) << "one pass: each back end once";
  release_pipeline();
  fs::rename(base / "update.json.away", base / "update.json");

  // A capsule on a closed port: the retry countdowns, then the depot is wanted again and 7.
  auto next = nlohmann::json::parse(service::details_document(tree_.next));
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port());
  for (auto& depot : next["depots"])
    if (depot["name"] == "D1") depot["url"] = dead + "/D1";
  std::ofstream(base / "details.json", std::ios::trunc) << next.dump();
  statuses_.clear();
  auto& q = build();
  q.check_for_updates();
  ASSERT_TRUE(WaitUntil([&] {
    if (q.get_next_depository().build_id() != "101") return false;
    return q.get_depot("101", "D1").state() == updates::Depot_State_REQUESTED && !statuses().empty() &&
           statuses().back().error_code() == 7;
  }));
  // The countdowns up to the first 7: the pipeline goes on meanwhile (the depot is wanted again,
  // and a new round of retries may already have begun). A status is a whole snapshot, so one sent
  // for another change (another depot's progress) repeats the countdown it carries: each value
  // counts once.
  std::vector<std::uint32_t> countdowns;
  for (const auto& status : statuses()) {
    if (status.error_code() == 7) break;
    const std::uint32_t left = status.retry_countdown();
    if (left != 0 && (countdowns.empty() || countdowns.back() != left)) countdowns.push_back(left);
  }
  std::vector<std::uint32_t> expected;
  for (const std::uint32_t wait : {10u, 20u, 60u})
    for (std::uint32_t left = wait; left >= 1; --left) expected.push_back(left);
  EXPECT_EQ(countdowns, expected);
  for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_READY);
}

}  // namespace
}  // namespace norv::pipeline::test
