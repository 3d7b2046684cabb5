// One plug-in installer run, InstallPlugIns of "/i" with the CEP extension's GUID, on a payload
// of 1,000 files in 100 folders, with the framework up and a recording endpoint answering the
// status reports at once; against what the same work costs with standard tools in the same run:
// `cp -r` of the payload plus one more process start (the anchor). The "ratio" counter is our
// time over the anchor's. The run leaves the extension on the disk, so a second anchor also writes
// the tool's copy to the disk (`cp -r` then `sync -f`, one flush of the file system as ours):
// "ratio_synced" is our time over that one's.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugin_installer/quillet_lib_app.h"
#include "scratch_root.h"
#include "testing/installer_harness/framework.h"
#include "testing/plugin_payload/plugin_payload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace installer = testing_support::installer;
namespace payload = testing_support::plugin_payload;
using clock_type = std::chrono::steady_clock;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Starts /bin/true and waits for it.
void start_one_process() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* arguments[] = {program, nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) std::abort();
  int status = 0;
  if (::waitpid(child, &status, 0) != child || status != 0) std::abort();
}

void BM_InstallCepExtensionAgainstCpRAndAProcessStart(benchmark::State& state) {
  const bench_support::scratch_root scratch;
  const fs::path root = scratch.path() / "root";

  payload::write_payload(root);
  const fs::path source = payload::data_folder(root) / "Plugins/CEP/NorvCorvidaPlusAdobe";
  payload::write_bulk_tree(source, 100, 10);
  payload::add_cep_host(root);
  const fs::path extension = payload::cep_extension_folder(root);
  const fs::path tool_copy = root / "cp-copy";
  const std::string copy_command = "cp -r '" + source.string() + "' '" + tool_copy.string() + "'";
  const std::string synced_copy_command = copy_command + " && sync -f '" + tool_copy.string() + "'";

  double ours = 0, anchor = 0, synced_anchor = 0;
  {
    installer::installer_framework framework({.destination = installer::reports_to::recording_endpoint});
    for (auto _ : state) {
      fs::remove_all(extension);
      CTrustVarMgr trust;
      CQuilletLibApp app(trust);
      auto start = clock_type::now();
      if (RunInstallPlugIns(app, L"/priv-non-admin/i 18f4ca02ad3f3a1b") != 0x2000) std::abort();
      const double elapsed = seconds_of(start);
      state.SetIterationTime(elapsed);
      ours += elapsed;

      fs::remove_all(tool_copy);
      start = clock_type::now();
      if (std::system(copy_command.c_str()) != 0) std::abort();
      start_one_process();
      anchor += seconds_of(start);

      fs::remove_all(tool_copy);
      start = clock_type::now();
      if (std::system(synced_copy_command.c_str()) != 0) std::abort();
      start_one_process();
      synced_anchor += seconds_of(start);
    }
    if (framework.recorder()->reports().size() != 2 * static_cast<std::size_t>(state.iterations()))
      std::abort();
  }
  state.counters["anchor_s"] = benchmark::Counter(anchor, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / anchor;
  state.counters["anchor_synced_s"] = benchmark::Counter(synced_anchor, benchmark::Counter::kAvgIterations);
  state.counters["ratio_synced"] = ours / synced_anchor;
}
BENCHMARK(BM_InstallCepExtensionAgainstCpRAndAProcessStart)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
