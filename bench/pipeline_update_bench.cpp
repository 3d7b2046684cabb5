// The pipeline's update path, against its tool steps in the same run:
//
//   BM_PipelineUpdate  check -> download -> verify -> unpack of build 101 of the depot service
//                      (one large depot of NORV_BENCH_DEPOT_MB, default 200, and small ones, one
//                      encrypted) over loopback HTTPS, from check_for_updates to UPDATE_READY;
//                      anchor: for the same documents and capsules, curl -o, xz -d, sha256sum,
//                      openssl dgst -verify, cp into a cache folder and cp into the depot folder
//                      (the unpack of an uncompressed capsule is a copy of its payload).
//                      Goal: ratio at most 1.3. "peak_rss_MiB" is the process's peak resident
//                      memory during one update.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/concurrent/background_queue.h"
#include "pipeline/impl/pipeline.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "standins/system_root.h"
#include "testing/depot_service/depot_service.h"
#include "testing/http_server/loopback_server.h"
#include "testing/pki/signing_fixtures.h"
#include "transport_bench_support.h"

namespace {

namespace service = testing_support::depot_service;
namespace fixture = testing_support::capsule_fixture;
namespace updates = norv::protocol::updates;
using namespace norv::pipeline;

std::string hex_to_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

struct UpdateService {
  transport_bench::Scratch scratch{"pipelinebench"};
  std::unique_ptr<testing_support::http::LoopbackServer> server;
  service::service_tree tree;
  double anchor_seconds = 0;

  UpdateService() {
    const char* size_text = std::getenv("NORV_BENCH_DEPOT_MB");
    const std::uint64_t size =
        static_cast<std::uint64_t>(size_text ? std::atoi(size_text) : 200) * 1024 * 1024;
    standins::root::set_for_testing(scratch / "root");
    std::filesystem::create_directories(scratch / "root");
    const auto& fixtures = testing_support::pki::SigningFixtures::shared();
    fixtures.trust_ca(scratch / "root");
    transport_bench::write_file(scratch / "ca.pem", fixtures.ca.certificate_pem);
    norv::concurrent::dpStartup();

    service::tree_options options;
    options.large_depot_bytes = size;
    options.encrypted_required = true;
    options.with_deltas = false;
    tree = service::make_service_tree(scratch / "service", options);
    server = std::make_unique<testing_support::http::LoopbackServer>();
    server->serve_folder("/", tree.root);
    transport_bench::write_file(scratch / "public.pem", tree.application_key_pem);

    // The anchor: the same transfers and checks with the standard tools, depot by depot.
    const std::string curl = "curl -s --cacert '" + (scratch / "ca.pem").string() + "' ";
    const std::string work = (scratch / "anchor").string();
    std::string script = "set -e; rm -rf '" + work + "'; mkdir -p '" + work + "/cache' '" + work +
                         "/depots'; cd '" + work + "'; ";
    script += curl + "'" + server->https_url(tree.path("update.json")) + "' -o update.json; ";
    script += curl + "'" + server->https_url(tree.path("details.json")) + "' -o details.json; ";
    for (const auto& depot : tree.next.depots) {
      if (depot.name == "D2") continue;  // dropped by the feature conditions
      transport_bench::write_file(scratch / ("anchor-" + depot.name + ".sig"), hex_to_bytes(depot.signature));
      const std::string name = depot.name;
      script += curl + "'" + server->https_url(tree.path(depot.url + ".xz")) + "' -o " + name + ".xz; ";
      script += "xz -d -f " + name + ".xz; sha256sum " + name + " > /dev/null; ";
      // The signature covers the capsule's SHA-256 digest: one pass over the capsule, then the
      // verification of the 32-byte digest.
      script += "openssl dgst -sha256 -binary " + name + " > " + name +
                ".sha; openssl dgst -sha256 -verify '" + (scratch / "public.pem").string() +
                "' -signature '" + (scratch / ("anchor-" + name + ".sig")).string() + "' " + name +
                ".sha > /dev/null; ";
      script += "cp " + name + " cache/" + depot.mac + "; cp " + name + " depots/" + name + "; ";
    }
    anchor_seconds = transport_bench::best_seconds_of("bash -c \"" + script + "\"");
  }
};

UpdateService& update_service() {
  static UpdateService instance;
  return instance;
}

void BM_PipelineUpdate(benchmark::State& state) {
  auto& service = update_service();
  const auto data_folder = service.scratch / "data";
  double best = 1e30;
  double peak = 0;
  for (auto _ : state) {
    std::error_code ignored;
    std::filesystem::remove_all(data_folder, ignored);
    std::filesystem::create_directories(data_folder);
    const std::string host = service.server->https_url("/");
    auto configuration = std::make_shared<const pipeline_configuration>(
        data_folder.string(), service::kApplication, host.substr(0, host.size() - 1), service::kChannel, "",
        std::vector<std::string>{}, "10.0.17763", service.tree.application_key_pem,
        service.tree.application_key_pem,
        canary_settings{1, "canary_machine_identifier_cv", L"SOFTWARE\\Quillet2\\Canary"},
        std::vector<std::string>{host.substr(0, host.size() - 1), "https://127.0.0.2"}, pipeline_flags{},
        std::map<std::string, bool>{}, std::weak_ptr<ireporting_handler>{}, nullptr);
    {
      auto storage = std::make_shared<pipeline_file_storage>(configuration);
      storage->prepare();
      updates::Depository current;
      current.set_build_id("100");
      current.set_version("1.0.0");
      storage->store_next_depository(current);
      storage->promote_next_to_current();
    }
    std::weak_ptr<pipeline_storage> storage_alive;
    {
      pipeline p(configuration);
      storage_alive = p.get_storage();
      std::mutex mutex;
      std::condition_variable changed;
      updates::Status_State last = updates::Status_State_NO_UPDATES;
      std::string error;
      std::vector<int> sequence;
      bool ready = false;
      p.set_status_callback([&](const updates::Status& status) {
        std::lock_guard lock(mutex);
        last = status.state();
        if (last == updates::Status_State_UPDATER_ERROR) error = status.error_message();
        if (sequence.empty() || sequence.back() != static_cast<int>(last))
          sequence.push_back(static_cast<int>(last));
        changed.notify_all();
      });
      transport_bench::reset_peak_memory();
      const auto start = std::chrono::steady_clock::now();
      p.check_for_updates();
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          return last == updates::Status_State_UPDATE_READY || last == updates::Status_State_UPDATER_ERROR;
        });
        ready = last == updates::Status_State_UPDATE_READY;
        for (const int step : sequence) {
          error += ' ';
          error += std::to_string(step);
        }
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      peak = std::max(peak, transport_bench::status_mib("VmHWM"));
      if (!ready) state.SkipWithError(("the update did not become ready: " + error).c_str());
      p.set_status_callback(nullptr);
      state.SetIterationTime(seconds);
      best = std::min(best, seconds);
    }
    // A downloader job may hold the core a moment longer than the facade: wait until it is gone
    // before the next round removes its data folder.
    while (!storage_alive.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.counters["anchor_ms"] = service.anchor_seconds * 1e3;
  state.counters["ratio"] = best / service.anchor_seconds;
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_PipelineUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
