// The program `quillet2 /test1` from its start to its exit, the updater-service stand-in answering
// each status report at once, against the in-process harness running the same switch in the same
// run: the framework brought up (background queue, router, the updater proxy with the updates
// endpoint's routes) and torn down around one RunInstallPlugIns. The difference is what the
// program adds: starting a process, loading the flags, the logging controller and the lock. The
// "ratio" counter is the program's time over the harness's.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/feature_flags/features.h"
#include "plugin_installer/quillet_lib_app.h"
#include "plugin_installer/trust_vars.h"
#include "scratch_root.h"
#include "testing/installer_harness/framework.h"
#include "testing/installer_harness/standin_process.h"
#include "updates/updates_endpoint.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace installer = testing_support::installer;
using clock_type = std::chrono::steady_clock;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the program with "/test1" and waits for it; aborts unless it exits with 0.
void run_program_once() {
  pid_t child = 0;
  char program[] = NORV_QUILLET2;
  char argument[] = "/test1";
  char* arguments[] = {program, argument, nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) std::abort();
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void run_harness_once() {
  installer::framework_options options;
  options.updater_routes = [] { return norv::updates::create_updates_endpoint(nullptr); };
  installer::installer_framework framework(options);
  CTrustVarMgr trust;
  CQuilletLibApp app(trust);
  if (RunInstallPlugIns(app, L"/priv-non-admin/test1") != 0) std::abort();
}

void BM_ProgramTest1AgainstTheInProcessHarness(benchmark::State& state) {
  const bench_support::scratch_root scratch;
  const fs::path root = scratch.path() / "root";
  ::setenv("NORV_SYSTEM_ROOT", root.c_str(), 1);
  ::unsetenv("QUILLET2_RESULT_FILE");
  norv::util::feature_flags::features::create_if_absent();
  std::vector<double> ours, anchor;
  {
    const installer::updater_standin_process standin(root);
    for (auto _ : state) {
      auto start = clock_type::now();
      run_program_once();
      const double elapsed = seconds_of(start);
      state.SetIterationTime(elapsed);
      ours.push_back(elapsed);

      start = clock_type::now();
      run_harness_once();
      anchor.push_back(seconds_of(start));
    }
  }
  ::unsetenv("NORV_SYSTEM_ROOT");
  // Medians: a run now and then waits for the service's previous connection to close (the
  // proxy's reconnect pause), in either arm; the typical run is what is compared.
  state.counters["ours_median_s"] = median(ours);
  state.counters["anchor_median_s"] = median(anchor);
  state.counters["ratio"] = median(ours) / median(anchor);
}
BENCHMARK(BM_ProgramTest1AgainstTheInProcessHarness)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
