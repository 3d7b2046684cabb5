// The plug-in folder copy (CPlugInBase::CopyDirectory through the shell stand-in) of a payload of
// 1,000 files in 100 folders into the CEP extensions folder, against `cp -r` of the same tree in
// the same run: the "ratio" counter is our time over the tool's.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "plugin_installer/adobe_plugin.h"
#include "standins/default_machine.h"
#include "standins/system_root.h"
#include "testing/plugin_payload/plugin_payload.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
namespace payload = testing_support::plugin_payload;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_CopyDirectoryAgainstCpR(benchmark::State& state) {
  char name[] = "/tmp/nr-bench-XXXXXX";
  const fs::path root = ::mkdtemp(name);
  standins::root::set_for_testing(root);
  standins::root::ensure_layout();
  standins::write_default_machine_json();
  // The records go where the program's default options send them: nowhere but memory.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  const fs::path source = payload::data_folder(root) / "Plugins/CEP";
  payload::write_bulk_tree(source / "NorvCorvidaPlusAdobe", 100, 10);
  const fs::path extension = payload::cep_extension_folder(root);
  const fs::path tool_copy = root / "cp-copy";
  CAdobePlugIn plugin;

  double ours = 0, tool = 0;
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
  }
  state.counters["cp_r_s"] = benchmark::Counter(tool, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;

  spdlog::set_default_logger(previous);
  fs::remove_all(root);
  standins::root::clear_override();
}
BENCHMARK(BM_CopyDirectoryAgainstCpR)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
