// The plug-in folder copy (CPlugInBase::CopyDirectory: the payload check, the copy through the
// shell stand-in, the copy written to the disk and renamed into place) of a payload of 1,000 files
// in 100 folders into the CEP extensions folder, against `cp -r` of the same tree in the same run:
// the "ratio" counter is our time over the tool's. The copy is on the disk when it returns, so a
// second anchor also writes the tool's copy to the disk (`cp -r` then `sync -f`, one flush of the
// file system as ours): "ratio_synced" is our time over that one's.
//
// The uninstall's removal of such a plug-in folder (RemoveFromHostFolder: the host folder judged,
// the folder set aside and removed there through descriptors) against `rm -rf` of the same tree.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/filesystem/path.h"
#include "plugin_installer/adobe_plugin.h"
#include "plugin_installer/host_folder.h"
#include "scratch_root.h"
#include "testing/plugin_payload/plugin_payload.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
namespace payload = testing_support::plugin_payload;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_CopyDirectoryAgainstCpR(benchmark::State& state) {
  const bench_support::scratch_root scratch;
  const fs::path root = scratch.path() / "root";

  const fs::path source = payload::data_folder(root) / "Plugins/CEP";
  payload::write_bulk_tree(source / "NorvCorvidaPlusAdobe", 100, 10);
  const fs::path extension = payload::cep_extension_folder(root);
  const fs::path tool_copy = root / "cp-copy";
  CAdobePlugIn plugin;

  double ours = 0, tool = 0, tool_synced = 0;
  for (auto _ : state) {
    fs::remove_all(extension);
    auto start = clock_type::now();
    if (plugin.CopyDirectory((source / "*").wstring(), extension.wstring(), 0) != 0) std::abort();
    const double elapsed = seconds_of(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;

    fs::remove_all(tool_copy);
    const std::string command =
        "cp -r '" + (source / "NorvCorvidaPlusAdobe").string() + "' '" + tool_copy.string() + "'";
    start = clock_type::now();
    if (std::system(command.c_str()) != 0) std::abort();
    tool += seconds_of(start);

    fs::remove_all(tool_copy);
    const std::string synced = command + " && sync -f '" + tool_copy.string() + "'";
    start = clock_type::now();
    if (std::system(synced.c_str()) != 0) std::abort();
    tool_synced += seconds_of(start);
  }
  state.counters["cp_r_s"] = benchmark::Counter(tool, benchmark::Counter::kAvgIterations);
  state.counters["cp_r_sync_s"] = benchmark::Counter(tool_synced, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;
  state.counters["ratio_synced"] = ours / tool_synced;
}
BENCHMARK(BM_CopyDirectoryAgainstCpR)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RemovePlugInFolderAgainstRmRf(benchmark::State& state) {
  const bench_support::scratch_root scratch;
  const fs::path root = scratch.path() / "root";
  const fs::path tree = root / "tree";
  payload::write_bulk_tree(tree, 100, 10);
  const fs::path extension = payload::cep_extension_folder(root);
  payload::add_cep_host(root);
  const fs::path tool_copy = root / "rm-copy";

  double ours = 0, tool = 0;
  for (auto _ : state) {
    fs::copy(tree, extension, fs::copy_options::recursive);
    auto start = clock_type::now();
    const copy_into_place::HostRemoval removal =
        copy_into_place::RemoveFromHostFolder(norv::filesystem::path(extension.parent_path()),
                                              extension.filename().string(), copy_into_place::Entry::kTree);
    if (removal.error || fs::exists(extension)) std::abort();
    const double elapsed = seconds_of(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;

    fs::copy(tree, tool_copy, fs::copy_options::recursive);
    const std::string command = "rm -rf '" + tool_copy.string() + "'";
    start = clock_type::now();
    if (std::system(command.c_str()) != 0) std::abort();
    tool += seconds_of(start);
  }
  state.counters["rm_rf_s"] = benchmark::Counter(tool, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;
}
BENCHMARK(BM_RemovePlugInFolderAgainstRmRf)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
