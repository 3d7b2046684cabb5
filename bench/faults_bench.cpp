// What an unarmed fault point costs where it sits. BM_UnarmedFaultPoint times a hit on an unarmed
// point against a single atomic load (the "ratio" counter: its time over the load's), and
// BM_WriteFileWithFaultPoint times norv::filesystem::write_file of 4 KiB, which passes the
// "fs.write" point, against fopen, fwrite and fclose of the same bytes (goal: ratio about 1).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/filesystem/operations.h"
#include "standins/faults.h"
#include "standins/system_root.h"

namespace {

template <typename Call>
double seconds_per_call(int calls, Call call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// A fresh root without faults.json, removed at the end.
class scratch_root {
 public:
  scratch_root() {
    char name[] = "/tmp/nr-bench-XXXXXX";
    path_ = ::mkdtemp(name);
    standins::root::set_for_testing(path_);
    std::filesystem::create_directories(path_ / ".system");
  }
  ~scratch_root() {
    standins::root::clear_override();
    std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_UnarmedFaultPoint(benchmark::State& state) {
  scratch_root root;
  const std::string name = (root.path() / "store" / "x.json").string();
  for (auto _ : state) benchmark::DoNotOptimize(standins::faults::hit(standins::faults::fs_write, name));
  std::atomic<int> flag{0};
  constexpr int kCalls = 1000000;
  const double anchor = seconds_per_call(kCalls, [&] { benchmark::DoNotOptimize(flag.load()); });
  const double ours = seconds_per_call(
      kCalls, [&] { benchmark::DoNotOptimize(standins::faults::hit(standins::faults::fs_write, name)); });
  state.counters["ratio"] = ours / anchor;
  state.counters["ns"] = ours * 1e9;
}

void BM_WriteFileWithFaultPoint(benchmark::State& state) {
  scratch_root root;
  const std::string bytes(4096, 'x');
  const auto file = root.path() / "out.bin";
  const norv::filesystem::path ours_path(file.string());
  for (auto _ : state) benchmark::DoNotOptimize(norv::filesystem::write_file(ours_path, bytes));
  constexpr int kCalls = 5000;
  const double anchor = seconds_per_call(kCalls, [&] {
    std::FILE* out = std::fopen(file.c_str(), "wbe");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  });
  const double ours = seconds_per_call(
      kCalls, [&] { benchmark::DoNotOptimize(norv::filesystem::write_file(ours_path, bytes)); });
  state.counters["ratio"] = ours / anchor;
}

}  // namespace

BENCHMARK(BM_UnarmedFaultPoint);
BENCHMARK(BM_WriteFileWithFaultPoint);
