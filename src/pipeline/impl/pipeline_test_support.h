#pragma once
// The pipeline's scenario fixture: a fresh system root that trusts the test CA, the depot
// service's tree served by two loopback HTTPS servers (the configuration's two hosts; the first
// is the channel's), a configuration with the test application key and the background queue,
// and a pipeline built from it whose status and depot callbacks are recorded.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrent/background_queue.h"
#include "foundation/concurrent/end_elsewhere.h"
#include "pipeline/impl/pipeline.h"
#include "pipeline/impl/pipeline_impl_builder.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "testing/depot_service/depot_service.h"
#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "testing/threads.h"
#include "testing/waits.h"

namespace norv::pipeline::test {

namespace updates = norv::protocol::updates;
namespace service = testing_support::depot_service;
using State = updates::Status_State;

// The storage's record of a service build, every depot in `state`.
inline updates::Depository depository_of(const service::service_build& build, updates::Depot_State state) {
  updates::Depository depository;
  depository.set_build_id(build.build_id);
  depository.set_version(build.version);
  depository.set_branch("main");
  depository.set_region("DE");
  for (const auto& source : build.depots) {
    auto* depot = depository.add_depots();
    depot->set_name(source.name);
    depot->set_url(source.url);
    depot->set_size(source.capsule.size());
    depot->set_mac(source.mac);
    depot->set_required(source.required);
    for (const auto& dependency : source.depends_on) depot->add_depends_on(dependency);
    depot->mutable_signatures()->set_version(1);
    depot->mutable_signatures()->add_signatures()->set_signature(source.signature);
    depot->set_state(state);
  }
  return depository;
}

class PipelineScenarioTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    testing_support::pki::SigningFixtures::shared().trust_ca(root_.path());
    norv::concurrent::dpStartup();
    tree_ = service::make_service_tree(root_ / "service", tree_options_);
    for (auto* server : {&first_, &second_}) server->serve_folder("/", tree_.root);
    data_folder_ = root_ / "ProgramData/Quillet2/pipeline";
  }
  void TearDown() override {
    release_pipeline();
    norv::concurrent::dpShutdown(false);
  }

  // Lays the tree out again with other options (same folder, same servers).
  void remake_tree(const service::tree_options& options) {
    std::filesystem::remove_all(root_ / "service");
    tree_ = service::make_service_tree(root_ / "service", options);
  }

  std::string host(const testing_support::http::LoopbackServer& server) const {
    return "https://127.0.0.1:" + std::to_string(server.https_port());
  }

  std::shared_ptr<const pipeline_configuration> configuration(const std::string& minimum_os = "10.0.17763") {
    return std::make_shared<const pipeline_configuration>(
        data_folder_.string(), service::kApplication, host(first_), service::kChannel, "",
        std::vector<std::string>{}, minimum_os, tree_.application_key_pem, tree_.application_key_pem,
        canary_settings{1, "canary_machine_identifier_cv", L"SOFTWARE\\Quillet2\\Canary"},
        std::vector<std::string>{host(first_), host(second_)}, flags_, std::map<std::string, bool>{},
        reporting_handler_, std::shared_ptr<norv::downloader::Downloader>{});
  }

  // Builds the pipeline core (as the facade does) and records its callbacks.
  pipeline_impl& build(const std::string& minimum_os = "10.0.17763") {
    pipeline_ = pipeline_impl_builder::create(configuration(minimum_os), options_);
    pipeline_->set_status_callback([this](const updates::Status& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    });
    pipeline_->set_depot_info_callback([this](const updates::Depot_Info& info) {
      std::lock_guard lock(mutex_);
      depot_changes_.push_back(info);
    });
    return *pipeline_;
  }

  // Drops the core and waits until it is gone: a downloader job may hold it a moment longer, and
  // it must not outlive this fixture's servers, logs and callbacks. The callbacks are cleared
  // first (under the core's lock: none runs once that returns). The core is taken under the
  // fixture's mutex: a test's depot-info callback may let it go on a worker meanwhile.
  void release_pipeline() {
    std::shared_ptr<pipeline_impl> core;
    {
      std::lock_guard lock(mutex_);
      core = std::move(pipeline_);
    }
    if (!core) return;
    core->set_status_callback(nullptr);
    core->set_depot_info_callback(nullptr);
    const std::weak_ptr<pipeline_storage> storage = core->get_storage();
    core.reset();
    wait_for_core_end(storage);
  }

  // Waits until a core that its owner let go has ended, given its storage. The storage is the
  // core's first member, so the last to go: once nothing holds it, every member of the core has
  // gone (what may still run are the storage's and the core's bases' own ends, which touch nothing
  // here). The downloader may go a moment later (a group that a job's thread still held keeps
  // it), and its end may run on a thread of its own; that end joins the workers
  // ("downloader-<n>"), each of which has joined the progress timers of its job. So the wait is
  // for those threads to go, bounded: an end that waits for ever fails the test, naming the
  // threads, instead of hanging the suite. Then the ends handed elsewhere are waited for, and
  // with them the end of every job the downloader still held.
  void wait_for_core_end(const std::weak_ptr<pipeline_storage>& storage) {
    EXPECT_TRUE(testing_support::WaitUntil([&] { return storage.expired(); }))
        << "the core outlived its owner";
    const bool workers_gone =
        testing_support::WaitUntil([] { return testing_support::ThreadsNamed("downloader-").empty(); });
    if (!workers_gone) {
      std::string threads;
      for (const auto& thread : testing_support::ThreadsNamed()) threads += "\n  " + thread;
      ADD_FAILURE() << "the downloader's workers still run after its core ended; the threads of the process:"
                    << threads;
      return;  // waiting for the ends elsewhere could wait for ever
    }
    norv::concurrent::waitForEndsElsewhere();
  }

  // The data folder holds build 100 as CURRENT with its depots in `state`.
  void install_current(updates::Depot_State state) {
    std::filesystem::create_directories(data_folder_);
    auto storage = std::make_shared<pipeline_file_storage>(configuration());
    storage->prepare();
    storage->store_next_depository(depository_of(tree_.current, state));
    storage->promote_next_to_current();
  }
  void store_next(const updates::Depository& next) {
    std::filesystem::create_directories(data_folder_);
    auto storage = std::make_shared<pipeline_file_storage>(configuration());
    storage->prepare();
    storage->store_next_depository(next);
  }

  std::vector<updates::Status> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<State> states() const {
    std::vector<State> result;
    for (const auto& status : statuses()) result.push_back(status.state());
    return result;
  }
  // The states in order without immediate repeats (progress reports repeat the state).
  std::vector<State> distinct_states() const {
    std::vector<State> result;
    for (const auto state : states())
      if (result.empty() || result.back() != state) result.push_back(state);
    return result;
  }
  bool wait_for_state(State state) {
    return testing_support::WaitUntil([&] {
      const auto seen = states();
      return std::find(seen.begin(), seen.end(), state) != seen.end();
    });
  }
  bool wait_for_any(std::initializer_list<State> wanted) {
    return testing_support::WaitUntil([&] {
      for (const auto state : states())
        if (std::find(wanted.begin(), wanted.end(), state) != wanted.end()) return true;
      return false;
    });
  }
  std::size_t requests(const std::string& relative) const {
    return first_.requests_for(tree_.path(relative)).size() +
           second_.requests_for(tree_.path(relative)).size();
  }

  testing_support::LogCapture log_;
  service::tree_options tree_options_;
  pipeline_flags flags_{};
  // The configuration's reporting handler (none unless a test sets one).
  std::weak_ptr<ireporting_handler> reporting_handler_;
  // A short re-query delay: a pending deferred query holds the destructor until it has run.
  pipeline_impl_options options_{.depot_request_requery_ms = 100};
  testing_support::http::LoopbackServer first_;
  testing_support::http::LoopbackServer second_;
  service::service_tree tree_;
  std::filesystem::path data_folder_;
  std::shared_ptr<pipeline_impl> pipeline_;
  mutable std::mutex mutex_;
  std::vector<updates::Status> statuses_;
  std::vector<updates::Depot_Info> depot_changes_;
};

}  // namespace norv::pipeline::test
