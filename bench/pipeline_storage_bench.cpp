// The pipeline storage's hot path: a depot state change saves the whole NEXT depository
// (200 depots) crash-safely. Measured against the plain way of writing the same document in the
// same run: an nlohmann dump written with one write, an fsync and a rename ("ratio" is our time
// over that anchor's). And the time of all the saves of one full update: 200 depots through six
// transitions each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "foundation_io/protobuf/json_conversion.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "scratch_root.h"

namespace {

namespace stdfs = std::filesystem;
namespace updates = norv::protocol::updates;
using clock_type = std::chrono::steady_clock;

constexpr int kDepots = 200;

using bench_support::scratch_root;

updates::Depository depository_of(int depots, updates::Depot_State state) {
  updates::Depository depository;
  depository.set_version("2.3.4");
  depository.set_build_id("1001");
  depository.set_branch("main");
  depository.set_access_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
  depository.set_region("DE");
  for (int i = 0; i < depots; ++i) {
    auto& depot = *depository.add_depots();
    const std::string name = "depot-" + std::to_string(i);
    depot.set_name(name);
    depot.set_state(state);
    depot.set_url("depots/" + name + ".capsule");
    depot.set_cipher_suite("aes-256-cbc");
    depot.set_iv("00112233445566778899aabbccddeeff");
    depot.set_key("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    depot.set_mac("5f2c9e7a1b3d4f6e8a0c2e4f6a8b0d2f4e6a8c0e2f4a6b8d0f2e4a6c8e0f2a4b");
    depot.set_size(1048576 + static_cast<std::uint64_t>(i));
    depot.set_local_folder("depots/" + name);
    depot.add_files(name + "/payload.bin");
    depot.set_required(true);
    depot.mutable_signatures()->set_version(1);
    depot.mutable_signatures()->add_signatures()->set_signature(std::string(344, 'S'));
  }
  return depository;
}

std::shared_ptr<norv::pipeline::pipeline_file_storage> make_storage(const stdfs::path& data_folder) {
  const std::vector<std::string> hosts{"https://pipeline.example.com", "https://pipeline-std.example.com"};
  auto configuration = std::make_shared<const norv::pipeline::pipeline_configuration>(
      data_folder.string(), "corvidaplus", hosts[0], "public", "", std::vector<std::string>{}, "10.0.17763",
      "", "", norv::pipeline::canary_settings{}, hosts, norv::pipeline::pipeline_flags{},
      std::map<std::string, bool>{}, std::weak_ptr<norv::pipeline::ireporting_handler>{},
      std::shared_ptr<norv::downloader::Downloader>{});
  auto storage = std::make_shared<norv::pipeline::pipeline_file_storage>(configuration);
  storage->prepare();
  return storage;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The anchor: the document dumped by nlohmann, written with one write, fsync'ed and renamed
// over the target.
void dump_write_fsync_rename(const nlohmann::json& document, const stdfs::path& target) {
  const std::string text = document.dump(2);
  const stdfs::path temporary = target.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
}

void BM_ChangeDepotStateAgainstDumpWriteFsyncRename(benchmark::State& state) {
  scratch_root root;
  auto storage = make_storage(root.path() / "pipeline");
  storage->store_next_depository(depository_of(kDepots, updates::Depot::REQUESTED));
  nlohmann::json document =
      norv::util::protobuf::to_json(storage->get_depository(updates::Depot::NEXT), true);
  const stdfs::path anchor_target = root.path() / "anchor.json";

  double ours = 0, anchor = 0;
  int round = 0;
  for (auto _ : state) {
    // Each round moves one depot one step, so every call changes the state and saves.
    const std::string name = "depot-" + std::to_string(round % kDepots);
    const bool forward = (round / kDepots) % 2 == 0;
    const auto from = forward ? updates::Depot::REQUESTED : updates::Depot::DOWNLOADING;
    const auto to = forward ? updates::Depot::DOWNLOADING : updates::Depot::REQUESTED;
    ++round;

    auto start = clock_type::now();
    if (!storage->change_depot_state("1001", name, from, to)) std::abort();
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;

    start = clock_type::now();
    document["depots"][(round - 1) % kDepots]["state"] = updates::Depot_State_Name(to);
    dump_write_fsync_rename(document, anchor_target);
    anchor += seconds_since(start);
  }
  state.counters["anchor_ms"] = benchmark::Counter(anchor * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / anchor;
  state.counters["file_KiB"] =
      static_cast<double>(stdfs::file_size(root.path() / "pipeline/next.json")) / 1024;
}
BENCHMARK(BM_ChangeDepotStateAgainstDumpWriteFsyncRename)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// All the saves of one full update: every depot of 200 goes ABSENT → REQUESTED → DOWNLOADING →
// DOWNLOADED → VERIFYING → VERIFIED → PRESENT, one depot state change (one save) at a time.
void BM_FullUpdateSaves(benchmark::State& state) {
  scratch_root root;
  const updates::Depot_State path[] = {updates::Depot::ABSENT,      updates::Depot::REQUESTED,
                                       updates::Depot::DOWNLOADING, updates::Depot::DOWNLOADED,
                                       updates::Depot::VERIFYING,   updates::Depot::VERIFIED,
                                       updates::Depot::PRESENT};
  int saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = make_storage(root.path() / "pipeline");
    storage->store_next_depository(depository_of(kDepots, updates::Depot::ABSENT));
    state.ResumeTiming();
    for (int i = 0; i < kDepots; ++i) {
      const std::string name = "depot-" + std::to_string(i);
      for (std::size_t step = 1; step < std::size(path); ++step, ++saves)
        if (!storage->change_depot_state("1001", name, path[step - 1], path[step])) std::abort();
    }
  }
  state.counters["saves"] = benchmark::Counter(saves, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullUpdateSaves)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
