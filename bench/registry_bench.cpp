// The stand-in registry: reads and writes of small values per second, in one process and with
// four processes writing and reading the same database at once. The store holds 10,000 values
// before the runs, so lookups meet a realistic table size (goal: a read under 100 us).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "standins/default_machine.h"
#include "standins/system_root.h"
#include "win/registry.h"

namespace {

constexpr int kValues = 10000;
constexpr const wchar_t* kKey = L"SOFTWARE\\Bench";

// A system root for the whole program, filled once.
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
    for (int i = 0; i < kValues; ++i) write(i);
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static void write(int i) {
    const win::DWORD value = static_cast<win::DWORD>(i);
    const std::wstring name = L"v" + std::to_wstring(i % kValues);
    if (win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, kKey, name.c_str(), win::REG_DWORD, &value, 4) != 0)
      std::abort();
  }
  static void read(int i) {
    win::DWORD value = 0, size = 4;
    const std::wstring name = L"v" + std::to_wstring(i % kValues);
    if (win::RegGetValueW(win::HKEY_LOCAL_MACHINE, kKey, name.c_str(), win::RRF_RT_REG_DWORD, nullptr, &value,
                          &size) != 0)
      std::abort();
    benchmark::DoNotOptimize(value);
  }

 private:
  std::filesystem::path root_;
};

BenchRoot& bench_root() {
  static BenchRoot root;
  return root;
}

void BM_ReadSmallValue(benchmark::State& state) {
  bench_root();
  int i = 0;
  for (auto _ : state) BenchRoot::read(i += 7919);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSmallValue);

void BM_WriteSmallValue(benchmark::State& state) {
  bench_root();
  int i = 0;
  for (auto _ : state) BenchRoot::write(i += 7919);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteSmallValue);

// Four processes each do `operations` writes or reads of the shared key; one iteration is the
// whole round, so items per second count all four.
void run_in_processes(benchmark::State& state, void (*operation)(int)) {
  bench_root();
  constexpr int kProcesses = 4;
  const int operations = static_cast<int>(state.range(0));
  for (auto _ : state) {
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
      children[p] = fork();
      if (children[p] == 0) {
        for (int i = 0; i < operations; ++i) operation(p * 1000 + i * 13);
        _exit(0);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a child failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * operations);
}

void BM_WriteFourProcesses(benchmark::State& state) { run_in_processes(state, &BenchRoot::write); }
BENCHMARK(BM_WriteFourProcesses)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadFourProcesses(benchmark::State& state) { run_in_processes(state, &BenchRoot::read); }
BENCHMARK(BM_ReadFourProcesses)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
