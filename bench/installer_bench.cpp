// The installer's hot paths on a large installation record.
//
// Save and load of a 10,000-file record (about 3 MB) against jq sorting and indenting the same
// file in the same run ("ratio" is our save plus load over jq's run, process start included).
// Recording files: the time per new file for 50,000 files over the time per file for 5,000
// ("growth"; near 1 when recording is not a walk of the list).
// A whole depot install (install_depot of 5,000 files, 10 shortcuts, 10 driver packages and 5
// services, every save of the record included) against `cp -r` of the depot tree in the same run
// ("ratio" is our install over the copy). The record is saved after each driver package, so the
// ten saves of a record listing 5,000 files weigh about as much as the files themselves.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "installer/installation_file.h"
#include "installer/installation_record.h"
#include "installer/installer.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "scratch_root.h"
#include "standins/services.h"
#include "testing/pki/signing_fixtures.h"
#include "win/wintrust.h"

namespace {

namespace stdfs = std::filesystem;
using norv::protocol::installer::Installation;
using clock_type = std::chrono::steady_clock;

using bench_support::scratch_root;

std::string file_path(const stdfs::path& root, int i) {
  return root.string() + "/Program Files/NorvCorvidaPlus/integrations/plugins/component-" +
         std::to_string(i % 97) + "/resources/localized/module-" + std::to_string(i) + ".dll";
}

Installation record_of(const stdfs::path& root, int files) {
  norv::installer::installation_record record;
  record.mutable_message().mutable_product()->set_name("NorvCorvidaPlus");
  for (int i = 0; i < files; ++i) {
    record.record_file(file_path(root, i), i % 50 == 0);
    if (i % 20 == 0) record.record_folder(stdfs::path(file_path(root, i)).parent_path().string());
  }
  return record.message();
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_SaveAndLoad10000FilesAgainstJq(benchmark::State& state) {
  scratch_root root;
  const Installation record = record_of(root.path(), 10000);
  const std::string file = (root.path() / "installation.json").string();
  norv::installer::save_installation(record, file);
  const std::string jq = "jq -S . '" + file + "' > '" + (root.path() / "jq.json").string() + "'";

  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    norv::installer::save_installation(record, file);
    const Installation loaded = norv::installer::load_installation(file);
    const double elapsed = seconds_since(start);
    if (loaded.files_size() != record.files_size()) std::abort();
    state.SetIterationTime(elapsed);
    ours += elapsed;

    start = clock_type::now();
    if (std::system(jq.c_str()) != 0) std::abort();
    anchor += seconds_since(start);
  }
  state.counters["anchor_ms"] = benchmark::Counter(anchor * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / anchor;
  state.counters["file_MB"] = static_cast<double>(stdfs::file_size(file)) / 1e6;
}
BENCHMARK(BM_SaveAndLoad10000FilesAgainstJq)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Seconds per new file when `files` new files are recorded into an empty record: the best of
// three runs, so that a busy machine disturbs the comparison less.
double seconds_per_file(const stdfs::path& root, int files) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    norv::installer::installation_record record;
    const auto start = clock_type::now();
    for (int i = 0; i < files; ++i) record.record_file(file_path(root, i), false);
    best = std::min(best, seconds_since(start) / files);
  }
  return best;
}

void BM_Record50000FilesAgainst5000(benchmark::State& state) {
  const stdfs::path root = "/opt/root";
  double small = 0, large = 0;
  for (auto _ : state) {
    small += seconds_per_file(root, 5000);
    const double per_file = seconds_per_file(root, 50000);
    large += per_file;
    state.SetIterationTime(per_file * 50000);
  }
  state.counters["us_per_file_5000"] = benchmark::Counter(small * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["us_per_file_50000"] = benchmark::Counter(large * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["growth"] = large / small;
}
BENCHMARK(BM_Record50000FilesAgainst5000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// `prefix`, the number, `suffix` (built by append: g++ 12 at -O3 warns wrongly about
// "literal" + std::string).
std::string numbered(const char* prefix, int number, const char* suffix = "") {
  return std::string(prefix).append(std::to_string(number)).append(suffix);
}

std::string bench_service_name(int round, int i) {
  return numbered("NorvBench", round, "_").append(std::to_string(i));
}

// The manifest of the whole-install benchmark; the services get names of their own for each
// `round`, so every round creates them afresh in the service manager.
std::string full_depot_manifest(int round) {
  nlohmann::json section;
  section["files"] = nlohmann::json::array({{{"source", "payload"}, {"destination", "{backend_root}"}},
                                            {{"source", "services"}, {"destination", "{backend_root}"}}});
  for (int i = 0; i < 10; ++i)
    section["shortcuts"].push_back(
        {{"name", numbered("Tool ", i)},
         {"description", "a tool"},
         {"path", numbered("{backend_root}\\payload\\d", i, "\\").append(numbered("f", i, ".bin"))},
         {"onStartMenu", true}});
  for (int i = 0; i < 10; ++i)
    section["driverPackages"].push_back(
        {{"packageName", numbered("package-", i)},
         {"drivers", nlohmann::json::array(
                         {{{"type", "INF"}, {"source", numbered("{depot}\\drivers\\a", i, ".inf")}},
                          {{"type", "INF"}, {"source", numbered("{depot}\\drivers\\b", i, ".inf")}}})}});
  for (int i = 0; i < 5; ++i)
    section["launchables"].push_back({{"service", bench_service_name(round, i)},
                                      {"displayName", "Benchmark service"},
                                      {"command",
                                       {{"executable", numbered("{backend_root}\\services\\svc", i, ".exe")},
                                        {"arguments", nlohmann::json::array({"--service", "two words"})}}}});
  return nlohmann::json{{"installer", section}}.dump();
}

void BM_InstallDepotAgainstCpR(benchmark::State& state) {
  scratch_root scratch;
  const stdfs::path root = scratch.path() / "root";
  const auto& signers = testing_support::pki::SigningFixtures::shared();
  signers.trust_ca(root);
  const stdfs::path own_image = root / "own/quillet2.bin";
  testing_support::pki::write_signed_file(own_image, "the running program", signers.norrvale);
  win::trust::set_own_image_for_testing(own_image);

  const stdfs::path depot_folder = root / "ProgramData/NorvCorvidaPlus/depots/full";
  const std::string bytes(4096, 'q');
  for (int i = 0; i < 5000; ++i) {
    const stdfs::path folder = depot_folder / "payload" / numbered("d", i % 100);
    stdfs::create_directories(folder);
    std::ofstream(folder / numbered("f", i, ".bin"), std::ios::binary) << bytes;
  }
  for (int i = 0; i < 5; ++i)
    testing_support::pki::write_signed_file(depot_folder / "services" / numbered("svc", i, ".exe"),
                                            numbered("service ", i), signers.norrvale);
  norv::protocol::updates::Depot depot;
  depot.set_name("full");
  depot.set_state(norv::protocol::updates::Depot::PRESENT);
  depot.set_local_folder(depot_folder.string());
  depot.add_files("manifest.json");
  const stdfs::path installed = norv::paths::placeholder_map().at("{backend_root}");
  const stdfs::path record = norv::paths::installation_json_path();
  const stdfs::path tool_copy = scratch.path() / "cp-copy";
  const std::string command = "cp -r '" + depot_folder.string() + "' '" + tool_copy.string() + "'";

  double ours = 0, tool = 0;
  int round = 0;
  for (auto _ : state) {
    stdfs::remove_all(installed);
    stdfs::remove(record);
    std::ofstream(depot_folder / "manifest.json") << full_depot_manifest(round++);
    norv::installer::installer object(nullptr, {});
    auto start = clock_type::now();
    if (!object.install_depot(depot, {}, {}, true, nullptr)) std::abort();
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;
    // Every service was created and recorded.
    if (norv::installer::load_installation(record.string()).services_size() != 5) std::abort();
    for (int i = 0; i < 5; ++i)
      if (!standins::services::read_record(bench_service_name(round - 1, i))) std::abort();
    stdfs::remove_all(installed);  // the disk holds one copy at a time

    stdfs::remove_all(tool_copy);
    start = clock_type::now();
    if (std::system(command.c_str()) != 0) std::abort();
    tool += seconds_since(start);
    stdfs::remove_all(tool_copy);
  }
  win::trust::set_own_image_for_testing({});
  state.counters["cp_r_ms"] = benchmark::Counter(tool * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;
}
BENCHMARK(BM_InstallDepotAgainstCpR)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
