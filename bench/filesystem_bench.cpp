// Recursive removal and copy of a tree of 10,000 files in 1,000 folders, each measured against
// the system tools (rm -rf, cp -r) on the same tree in the same run: the "ratio" counter is our
// time over the tool's. And the synchronized writer: 4 KiB writes per second with and without
// fsync.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "foundation/filesystem/operations.h"
#include "foundation_io/file/synchronized_file_writer.h"
#include "standins/default_machine.h"
#include "standins/system_root.h"

namespace {

namespace stdfs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// A fresh folder under /tmp for one benchmark, removed at the end.
class scratch {
 public:
  scratch() {
    char name[] = "/tmp/nr-bench-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~scratch() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// 1,000 folders (10 top folders of 100 sub-folders) holding 10 small files each.
void make_tree(const stdfs::path& top) {
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 100; ++b) {
      const stdfs::path folder = top / std::to_string(a) / std::to_string(b);
      stdfs::create_directories(folder);
      for (char f = '0'; f <= '9'; ++f)
        std::ofstream(folder / std::string{'f', f, '.', 't', 'x', 't'}) << "content " << f;
    }
  }
}

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs a tool on paths (quoted; the scratch paths hold no quote) and returns its time.
double run_tool(const char* tool, std::initializer_list<stdfs::path> paths) {
  std::string command = tool;
  for (const auto& p : paths) {
    command += " '";
    command += p.native();
    command += '\'';
  }
  const auto start = clock_type::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return seconds_of(start);
}

void BM_RemoveAllAgainstRmRf(benchmark::State& state) {
  scratch dir;
  double ours = 0, tool = 0;
  for (auto _ : state) {
    make_tree(dir.path() / "tree");
    const auto start = clock_type::now();
    benchmark::DoNotOptimize(norv::filesystem::remove_all(norv::filesystem::path(dir.path() / "tree")));
    const double elapsed = seconds_of(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;
    make_tree(dir.path() / "tree");
    tool += run_tool("rm -rf", {dir.path() / "tree"});
  }
  state.counters["rm_rf_s"] = benchmark::Counter(tool, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;
}
BENCHMARK(BM_RemoveAllAgainstRmRf)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CopyAgainstCpR(benchmark::State& state) {
  scratch dir;
  make_tree(dir.path() / "source");
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    const auto error = norv::filesystem::copy(norv::filesystem::path(dir.path() / "source"),
                                              norv::filesystem::path(dir.path() / "ours"), false);
    const double elapsed = seconds_of(start);
    if (error) std::abort();
    state.SetIterationTime(elapsed);
    ours += elapsed;
    tool += run_tool("cp -r", {dir.path() / "source", dir.path() / "tool"});
    stdfs::remove_all(dir.path() / "ours");
    stdfs::remove_all(dir.path() / "tool");
  }
  state.counters["cp_r_s"] = benchmark::Counter(tool, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / tool;
}
BENCHMARK(BM_CopyAgainstCpR)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SynchronizedWrite4KiB(benchmark::State& state) {
  scratch dir;
  standins::root::set_for_testing(dir.path() / "root");
  standins::root::ensure_layout();
  standins::write_default_machine_json();
  const bool sync_to_disk = state.range(0) != 0;
  norv::util::file::synchronized_file_writer writer((dir.path() / "store/state.json").string(), sync_to_disk);
  const std::string content(4096, 'x');
  for (auto _ : state) {
    if (writer.write(content, false, {}) != norv::util::file::write_result::written) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  standins::root::clear_override();
}
BENCHMARK(BM_SynchronizedWrite4KiB)->ArgName("fsync")->Arg(0)->Arg(1);

}  // namespace
