// A depot's file installation (install_depot of a depot whose manifest installs one folder into
// the product folder, records and the saved installation file included) against `cp -r` of the
// same tree on the same file system in the same run: the "ratio" counter is our time over the
// tool's. Two shapes: 5,000 files of 4 KiB in 100 folders, and 20 files of 50 MiB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/installer.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "scratch_root.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// `files` files of `size` bytes spread over `folders` folders below `tree`.
void write_tree(const fs::path& tree, int folders, int files, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  for (int i = 0; i < files; ++i) {
    std::string folder_name = "d";
    folder_name.append(std::to_string(i % folders));
    std::string file_name = "f";
    file_name.append(std::to_string(i)).append(".bin");
    const fs::path folder = tree / folder_name;
    fs::create_directories(folder);
    std::ofstream(folder / file_name, std::ios::binary) << bytes;
  }
}

void install_against_cp_r(benchmark::State& state, int folders, int files, std::size_t size) {
  const bench_support::scratch_root scratch;
  const fs::path depot_folder = scratch.path() / "root/ProgramData/NorvCorvidaPlus/depots/payload";
  write_tree(depot_folder / "payload", folders, files, size);
  std::ofstream(depot_folder / "manifest.json")
      << R"({"installer": {"files": [{"source": "payload", "destination": "{backend_root}"}]}})";
  norv::protocol::updates::Depot depot;
  depot.set_name("payload");
  depot.set_state(norv::protocol::updates::Depot::PRESENT);
  depot.set_local_folder(depot_folder.string());
  depot.add_files("manifest.json");
  const fs::path installed = norv::paths::placeholder_map().at("{backend_root}");
  const fs::path record = norv::paths::installation_json_path();
  const fs::path tool_copy = scratch.path() / "cp-copy";

  double ours = 0, tool = 0;
  for (auto _ : state) {
    fs::remove_all(installed);
    fs::remove(record);
    norv::installer::installer object(nullptr, {});
    auto start = clock_type::now();
    if (!object.install_depot(depot, {}, {}, true, nullptr)) std::abort();
    const double elapsed = seconds_of(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;
    fs::remove_all(installed);  // the disk holds one copy at a time

    fs::remove_all(tool_copy);
    const std::string command =
        "cp -r '" + (depot_folder / "payload").string() + "' '" + tool_copy.string() + "'";
    start = clock_type::now();
    if (std::system(command.c_str()) != 0) std::abort();
    tool += seconds_of(start);
    fs::remove_all(tool_copy);
  }
  state.counters["cp_r_s"] = benchmark::Counter(tool, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;
}

void BM_InstallSmallFilesAgainstCpR(benchmark::State& state) { install_against_cp_r(state, 100, 5000, 4096); }
BENCHMARK(BM_InstallSmallFilesAgainstCpR)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_InstallLargeFilesAgainstCpR(benchmark::State& state) {
  install_against_cp_r(state, 1, 20, std::size_t{50} << 20);
}
BENCHMARK(BM_InstallLargeFilesAgainstCpR)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
