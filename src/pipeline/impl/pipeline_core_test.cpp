// The core's life cycle against the depot service: building, loading, the periodic check at
// start, and the mended paths (a destructor that must return, errors that must not be hidden).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/impl/pipeline_test_support.h"
#include "platform/secure_storage/secure_storage.h"
#include "standins/clock.h"
#include "testing/folder_modes.h"

namespace norv::pipeline::test {
namespace {

namespace fs = std::filesystem;
using S = updates::Status_State;
using testing_support::WaitUntil;

// Counts the live threads of this process through Linux's /proc, where each entry under task is
// one thread and its comm file holds the thread's name. The match is by prefix, so workers with a
// suffix count too. The kernel cuts names to 15 characters, so a longer prefix would never match.
std::size_t threads_named(const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; the name then stays empty and is not
    // counted.
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

bool is_lower_hex_64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads the identifier from secure storage rather than from the pipeline, so a test compares with
// what was really saved.
std::string stored_identifier() {
  const norv::platform::SecureStorage::Location location{norv::platform::SecureStorage::Scope::LocalMachine,
                                                         L"SOFTWARE\\Quillet2\\Canary"};
  return norv::platform::SecureStorage("canary_machine_identifier_cv", location).Get();
}

// Runs `work` on its own thread; false when it has not returned within the generous wait. The
// thread is then left behind (detached) so that a broken implementation fails the test instead
// of hanging the suite.
bool returns_in_time(std::function<void()> work) {
  // Shared with the thread, which may outlive this call: a promise in this stack frame would be
  // gone by the time late work finishes.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] {
    // The work must not throw, as an exception that leaves a thread's function ends the process.
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(testing_support::kGenerousWait) == std::future_status::ready;
}

class PipelineCore : public PipelineScenarioTest {
 protected:
  // Meant to be called before build(), which otherwise makes the data folder, so the folder is
  // made here first.
  void write_periodic_check(const std::string& json) {
    fs::create_directories(data_folder_);
    std::ofstream(data_folder_ / "periodic_check.json") << json;
  }
};

TEST_F(PipelineCore, BuildingMakesTheDataFolderStartsTheDownloaderAndRequestsNothing) {
  ASSERT_FALSE(fs::exists(data_folder_));
  // Taken before the build and compared as a difference, so threads of the same name that were
  // already running do not spoil the count.
  const std::size_t downloader_threads = threads_named("downloader");
  auto& p = build();
  EXPECT_TRUE(fs::is_directory(data_folder_));
  EXPECT_EQ(p.get_status().state(), S::Status_State_NO_UPDATES);
  EXPECT_EQ(threads_named("downloader"), downloader_threads + 4);
  EXPECT_TRUE(first_.requests().empty());
  EXPECT_TRUE(second_.requests().empty());
  // The core's constructor does set NO_UPDATES, but no callback can be installed by then, so that
  // change reaches nobody.
  EXPECT_TRUE(statuses().empty()) << "nothing is published before a change";
}

// The folders a build and a full update make get their modes whatever the umask: the data
// folder (and the parents it needs) and the depots, which the service installs as root and the
// console user's programs read, 0755; the cache and the private download folder 0700.
class PipelineFolders : public PipelineScenarioTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(PipelineFolders, FoldersOfABuildAndAFullUpdateHaveTheirModesWhateverTheUmask) {
  std::vector<fs::path> made_by_the_build;
  // Walks up from the data folder to the first ancestor that exists. Only the folders below it are
  // made by the build, so only their modes are checked. This has to run before the build, while
  // they are still missing.
  for (fs::path at = data_folder_; !fs::exists(at); at = at.parent_path()) made_by_the_build.push_back(at);
  ASSERT_FALSE(made_by_the_build.empty());
  {
    const testing_support::ScopedUmask umask(GetParam());
    build();
  }
  for (const auto& folder : made_by_the_build) EXPECT_EQ(testing_support::mode_bits(folder), 0755) << folder;
  for (const char* folder : {"cache", "tmp"})
    EXPECT_EQ(testing_support::mode_bits(data_folder_ / folder), 0700) << std::oct << folder;
  release_pipeline();

  install_current(updates::Depot_State_PRESENT);
  {
    const testing_support::ScopedUmask umask(GetParam());
    auto& p = build();
    EXPECT_EQ(p.check_for_updates(), S::Status_State_CHECKING_FOR_UPDATES);
    // The wait also ends on an error, so a failed update shows up at once in the next assertion
    // instead of after the full timeout.
    ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_READY, S::Status_State_UPDATER_ERROR}));
    ASSERT_EQ(p.get_status().state(), S::Status_State_UPDATE_READY);
  }
  for (const char* folder : {"depots", "depots/101", "depots/101/D1", "depots/101/D1/sub"})
    EXPECT_EQ(testing_support::mode_bits(data_folder_ / folder), 0755) << std::oct << folder;
}

// The two masks catch different mistakes. Under 0077 a folder created with mode 0755 ends up as
// 0700, and under 0000 one created with 0777 stays 0777, so neither relying on the mask nor
// ignoring it passes both runs.
INSTANTIATE_TEST_SUITE_P(Umasks, PipelineFolders, ::testing::Values(0000, 0077),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           return info.param == 0 ? std::string("Lax") : std::string("Strict");
                         });

TEST_F(PipelineCore, FacadeBuildsAndForwards) {
  // The inner catch compares the text and rethrows, so that EXPECT_THROW still sees the type. The
  // text shows that the exception came through from below and is not the facade's own "Can't
  // create pipeline".
  EXPECT_THROW(
      {
        try {
          pipeline facade(nullptr);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Invalid configuration");
          throw;
        }
      },
      std::runtime_error);
  install_current(updates::Depot_State_PRESENT);
  pipeline facade(configuration());
  EXPECT_EQ(facade.get_current_build_id(), "100");
  EXPECT_EQ(facade.get_status().state(), S::Status_State_NO_UPDATES);
  updates::RegionCondition allow;
  allow.set_type(updates::RegionCondition_ConditionType_ALLOW);
  allow.add_codes("CN");
  // The condition lists "CN" and the question is "cn", so the comparison has to ignore case.
  EXPECT_TRUE(pipeline::check_region_valid("cn", allow));
}

TEST_F(PipelineCore, MachineIdentifierIsSavedOnceAndSentWithDocumentsButNotKeyDocuments) {
  build();
  const std::string identifier = stored_identifier();
  EXPECT_TRUE(is_lower_hex_64(identifier)) << identifier;
  // The log runs on across both builds, so a count that is still one after the second build means
  // that the identifier was read back and not made anew.
  EXPECT_EQ(log_.matching("Canary - Generated machine identifier").size(), 1u);
  release_pipeline();

  install_current(updates::Depot_State_PRESENT);
  auto& p = build();
  EXPECT_EQ(log_.matching("Canary - Generated machine identifier").size(), 1u) << "the stored one is read";
  EXPECT_EQ(log_.matching("Canary - Saved machine identifier").size(), 1u) << "and not written again";
  EXPECT_EQ(stored_identifier(), identifier);

  // With automatic download off the check settles at UPDATE_AVAILABLE instead of going on to fetch
  // the depots.
  p.set_download_automatically(false);
  p.check_for_updates();
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_AVAILABLE, S::Status_State_UPDATER_ERROR}));
  for (const auto& document : {"update.json", "details.json"}) {
    const auto request = first_.requests_for(tree_.path(document)).at(0);
    EXPECT_EQ(request.header("norv-install-id"), identifier) << document;
    EXPECT_EQ(request.header("norv-app-version"), "1.0.0") << document;
  }
  const auto key_requests = first_.requests_for("/pipeline/v2/access/group-1/content.json");
  // Without this the loop below would pass with no request to look at.
  ASSERT_FALSE(key_requests.empty());
  for (const auto& request : key_requests) {
    EXPECT_FALSE(request.has_header("norv-install-id"));
    EXPECT_FALSE(request.has_header("norv-app-version"));
  }
}

TEST_F(PipelineCore, SystemBelowTheMinimumVersionIsUnsupported) {
  auto& p = build("10.0.65000");
  // The refusal is the call's own return value and no request goes out, so the version is compared
  // before the service is contacted.
  EXPECT_EQ(p.check_for_updates(), S::Status_State_UNSUPPORTED_OS_ERROR);
  EXPECT_TRUE(first_.requests().empty());
}

TEST_F(PipelineCore, LoadingStartsInterruptedWorkOverAndACompleteNextIsReadyAtStart) {
  write_periodic_check(R"({"checkPeriodically": false, "downloadAutomatically": false})");
  install_current(updates::Depot_State_PRESENT);
  auto next = depository_of(tree_.next, updates::Depot_State_ABSENT);
  // The depot at each index gets the state at the same index. Loading turns DOWNLOADING and
  // VERIFIED back into REQUESTED and INVALID into ABSENT, and leaves LOCKED alone. start() is not
  // called in this part, so the states read back are the result of loading alone.
  const std::vector<updates::Depot_State> stored = {
      updates::Depot_State_DOWNLOADING, updates::Depot_State_VERIFIED, updates::Depot_State_INVALID,
      updates::Depot_State_LOCKED};
  for (std::size_t at = 0; at < stored.size(); ++at)
    next.mutable_depots(static_cast<int>(at))->set_state(stored[at]);
  store_next(next);
  {
    auto& p = build();
    const auto loaded = p.get_next_depository();
    EXPECT_EQ(loaded.depots(0).state(), updates::Depot_State_REQUESTED);
    EXPECT_EQ(loaded.depots(1).state(), updates::Depot_State_REQUESTED);
    EXPECT_EQ(loaded.depots(2).state(), updates::Depot_State_ABSENT);
    EXPECT_EQ(loaded.depots(3).state(), updates::Depot_State_LOCKED);
  }
  release_pipeline();

  // Everything present: ready at start, without a request.
  store_next(depository_of(tree_.next, updates::Depot_State_PRESENT));
  statuses_.clear();
  build().start();
  // No wait is needed: start() looks for a complete NEXT as its last step, before it returns.
  EXPECT_EQ(pipeline_->get_status().state(), S::Status_State_UPDATE_READY);
  release_pipeline();

  // One depot still to verify: not ready.
  auto waiting = depository_of(tree_.next, updates::Depot_State_PRESENT);
  // Loading turns this VERIFIED into REQUESTED, so NEXT is one depot short when start() looks for
  // a complete one.
  waiting.mutable_depots(1)->set_state(updates::Depot_State_VERIFIED);
  store_next(waiting);
  // Drops the records of the part before, whose UPDATE_READY would otherwise fail the loop below.
  statuses_.clear();
  build().start();
  for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_READY);
}

TEST_F(PipelineCore, DueCheckRunsAtStartAndUnreadableDueTimesAreReplacedWithoutOne) {
  // With a virtual clock the time does not run on between the save in start() and the expectation,
  // so the new due time can be compared exactly as now plus 5.
  const auto clock = standins::clock::use_virtual();
  flags_.update_interval_from_config_file_enabled = true;
  install_current(updates::Depot_State_PRESENT);
  struct Case {
    std::string due;
    bool checks;
  };
  // " 42" still reads as a number despite its leading space, and as a time long past it makes the
  // check due. "abc" and "12x" are not whole numbers, so no check runs, but a new due time
  // replaces them all the same.
  for (const Case& c : {Case{" 42", true}, Case{"abc", false}, Case{"12x", false}}) {
    SCOPED_TRACE("due '" + c.due + "'");
    write_periodic_check(
        R"({"checkPeriodically": true, "intervalInSeconds": 5, "downloadAutomatically": false,)"
        R"( "nextCheckDueTimestamp": ")" +
        c.due + R"("})");
    auto& p = build();
    p.start();
    // A check that is due runs inside start() itself, so its status is already recorded when
    // start() returns.
    const auto seen = states();
    const bool checked =
        std::find(seen.begin(), seen.end(), S::Status_State_CHECKING_FOR_UPDATES) != seen.end();
    EXPECT_EQ(checked, c.checks);
    EXPECT_EQ(p.get_periodic_check().next_check_due_timestamp(), std::to_string(unix_seconds_now() + 5));
    EXPECT_EQ(p.get_periodic_check().interval_in_seconds(), 5u);
    release_pipeline();
    statuses_.clear();
  }
}

TEST_F(PipelineCore, StopReturnsWhileATickWaitsForTheLock) {
  // The status callback runs under the pipeline's writer lock. Inside stop it waits until the
  // timer has ticked, so the tick happens while stop holds the lock; stop must still return.
  flags_.update_interval_from_config_file_enabled = true;
  write_periodic_check(
      R"({"checkPeriodically": true, "intervalInSeconds": 1, "downloadAutomatically": false,)"
      R"( "nextCheckDueTimestamp": "1"})");
  auto& p = build();
  p.set_status_callback(nullptr);
  p.start();
  // Atomic because the callback can run on another thread than the one that sets the flag.
  std::atomic<bool> stopping{false};
  p.set_status_callback([&](const updates::Status&) {
    if (stopping) WaitUntil([&] { return !log_.matching("Update Due : Checking for Updates").empty(); });
  });
  // stop() publishes NO_UPDATES before it stops the timer, so the callback now waits while the
  // writer lock is held and the timer still runs.
  stopping = true;
  ASSERT_TRUE(returns_in_time([&] { p.stop(); })) << "stop waited for a tick that waited for the lock";
  EXPECT_FALSE(log_.matching("Update Due : Checking for Updates").empty());
}

TEST_F(PipelineCore, DestructorReturnsWithACurrentDepotFailingForEver) {
  // Build 100's D2 capsule is gone from the service: its download fails, the depot goes back to
  // REQUESTED and the deferred query asks again and again.
  for (const auto& suffix : {"", ".xz"})
    fs::remove(tree_.root / tree_.update_base_path.substr(1) /
               (tree_.depot(tree_.current, "D2").url + suffix));
  install_current(updates::Depot_State_ABSENT);
  // Each retry waits this long first, so a short delay lets several of them fit into the test.
  options_.depot_request_requery_ms = 20;
  auto& p = build();
  EXPECT_EQ(p.download_depot("D2").state(), updates::Depot_State_DOWNLOADING);
  // A try that asks for the packed and the plain name once each makes two requests, so a third one
  // shows that the depot was tried again.
  ASSERT_TRUE(WaitUntil([&] { return requests("depots/100/D2.xz") + requests("depots/100/D2") >= 3; }))
      << "the download is retried by the deferred query";
  EXPECT_NE(p.get_depot("100", "D2").state(), updates::Depot_State_PRESENT);
  // The retries are still going on here. The destructor's wait for the deferred jobs can end only
  // because, once it has begun, a job no longer queues a successor.
  ASSERT_TRUE(returns_in_time([&] { release_pipeline(); }));
}

TEST_F(PipelineCore, DestructorReturnsWhenNoBackgroundQueueTakesTheDeferredQuery) {
  // With the queues shut down the deferred query is not accepted. The count raised for it has to
  // be lowered again on the spot, or the destructor would wait for a job that never runs.
  norv::concurrent::dpShutdown(false);
  install_current(updates::Depot_State_ABSENT);
  auto& p = build();
  p.download_depot("D2");
  EXPECT_FALSE(log_.matching("Depot request query could not be scheduled").empty());
  ASSERT_TRUE(returns_in_time([&] { release_pipeline(); }));
}

TEST_F(PipelineCore, FeatureConfigurationOutcomes) {
  struct Case {
    std::string label;
    service::tree_options options;
    S final_state;
    std::int32_t code;
  };
  // Unreadable feature data ends the check with error 800 and must never show UPDATE_AVAILABLE on
  // the way; a build without that depot is accepted and leaves the code at 0.
  const std::vector<Case> cases = {
      {"unreadable features.json", {.features_json = "{ not json"}, S::Status_State_UPDATER_ERROR, 800},
      {"no features_config depot", {.without_features_config = true}, S::Status_State_UPDATE_AVAILABLE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    remake_tree(c.options);
    // Removes the depots and the cached documents of the case before, which belong to another
    // tree; its pipeline has been released by then.
    fs::remove_all(data_folder_);
    install_current(updates::Depot_State_PRESENT);
    auto& p = build();
    p.set_download_automatically(false);
    p.check_for_updates();
    ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_AVAILABLE, S::Status_State_UPDATER_ERROR}));
    EXPECT_EQ(p.get_status().state(), c.final_state);
    EXPECT_EQ(p.get_status().error_code(), c.code);
    if (c.code != 0) {
      for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_AVAILABLE);
    }
    release_pipeline();
    statuses_.clear();
  }
}

TEST_F(PipelineCore, CurrentDepotRequestNeverMakesAnIncompleteNextReady) {
  install_current(updates::Depot_State_ABSENT);
  auto& p = build();
  p.set_download_automatically(false);
  p.check_for_updates();
  ASSERT_TRUE(wait_for_any({S::Status_State_UPDATE_AVAILABLE, S::Status_State_UPDATER_ERROR}));
  ASSERT_EQ(p.get_status().state(), S::Status_State_UPDATE_AVAILABLE);
  // D2 is fetched for build 100, the current one, while NEXT is still incomplete. The core is told
  // of a present depot by name alone, so this must not be taken for progress of NEXT.
  p.download_depot("D2");
  ASSERT_TRUE(WaitUntil([&] { return p.get_depot("100", "D2").state() == updates::Depot_State_PRESENT; }));
  EXPECT_EQ(p.get_status().state(), S::Status_State_UPDATE_AVAILABLE);
  for (const auto state : states()) EXPECT_NE(state, S::Status_State_UPDATE_READY);
}

}  // namespace
}  // namespace norv::pipeline::test
