// Child processes and process lookup, each against its anchor in the same run:
//   - a Process start and wait of the stand-in tool against posix_spawn and waitpid of the same
//     binary with the same environment;
//   - find_processes_by_name among 500 running processes against `pgrep -x`.
// The "ratio" counter is our time over the anchor's (lower is better).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_termination.h"
#include "standins/default_machine.h"
#include "standins/system_root.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A system root for the whole program, with the tool installed under a name of its own.
class BenchRoot {
 public:
  BenchRoot() {
    char name[] = "/tmp/nr-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    root_ = name;
    standins::root::set_for_testing(root_);
    setenv("NORV_SYSTEM_ROOT", name, 1);
    standins::root::ensure_layout();
    standins::write_default_machine_json();
    tool_ = root_ / "Windows" / "System32" / "norvbench_helper.exe";
    std::filesystem::copy_file(NORV_STANDIN_TOOL, tool_);
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& tool() const { return tool_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path tool_;
};

BenchRoot& bench_root() {
  static BenchRoot root;
  return root;
}

// posix_spawn and waitpid of `argv[0]` with this process's environment; aborts on failure.
int spawn_and_wait(std::vector<std::string> argv, bool quiet) {
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) std::abort();
  return status;
}

void BM_ProcessSpawnAndWaitAgainstPosixSpawn(benchmark::State& state) {
  const auto& root = bench_root();
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    norv::platform::Process process(root.tool().string());
    process.addArgument("x");
    if (!process.spawn(false, {norv::platform::Process::Stream::Stdout}) || !process.wait()) std::abort();
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;

    start = clock_type::now();
    spawn_and_wait({root.tool().string(), "x"}, true);
    anchor += seconds_since(start);
  }
  state.counters["posix_spawn_s"] = benchmark::Counter(anchor, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_ProcessSpawnAndWaitAgainstPosixSpawn)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// 500 sleeping processes under one unusual name, ended and reaped at exit.
class Sleepers {
 public:
  static constexpr int kCount = 500;
  Sleepers() {
    program_ = std::filesystem::temp_directory_path() / ("norvbench-sleep-" + std::to_string(getpid()));
    std::filesystem::copy_file("/bin/sleep", program_);
    std::string path = program_.string(), seconds = "600";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    for (int i = 0; i < kCount; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) std::abort();
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove(program_, ignored);
  }
  std::string name() const { return program_.filename().string(); }

 private:
  std::filesystem::path program_;
  std::vector<pid_t> pids_;
};

void BM_FindByNameAmong500AgainstPgrep(benchmark::State& state) {
  bench_root();
  static Sleepers sleepers;
  const std::string name = sleepers.name();
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    const auto found = norv::util::platform::find_processes_by_name(name);
    const double elapsed = seconds_since(start);
    if (found.size() != Sleepers::kCount) std::abort();
    state.SetIterationTime(elapsed);
    ours += elapsed;

    start = clock_type::now();
    if (spawn_and_wait({"/usr/bin/pgrep", "-x", name.substr(0, 15)}, true) != 0) std::abort();
    anchor += seconds_since(start);
  }
  state.counters["pgrep_s"] = benchmark::Counter(anchor, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_FindByNameAmong500AgainstPgrep)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
