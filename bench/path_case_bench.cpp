// Letter-case resolution below the system root (standins::path::resolve_case), measured against
// its anchor in the same run: std::filesystem::exists on the exact path. The path has five
// elements below the root, in folders of 64 entries each. Asked as written, every element is
// found by one lstat; asked lower-cased, every element also costs one listing of its folder. The
// "ratio" counter is our time over the anchor's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_root.h"
#include "standins/path_text.h"
#include "standins/system_root.h"

namespace {

namespace stdfs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int kCallsPerIteration = 1000;
constexpr int kEntriesPerFolder = 64;

std::string lower_cased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Program Files/Norrvale/Suite/Bin/App.EXE, each folder on the way with siblings around it.
stdfs::path make_installed_application() {
  const stdfs::path root = standins::root::path();
  stdfs::path folder = root;
  for (const char* element : {"Program Files", "Norrvale", "Suite", "Bin"}) {
    folder /= element;
    stdfs::create_directories(folder);
    for (int i = 0; i < kEntriesPerFolder - 1; ++i) std::ofstream(folder / ("Sibling" + std::to_string(i)));
  }
  const stdfs::path file = folder / "App.EXE";
  std::ofstream(file) << "MZ";
  return file;
}

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Argument 0: the path asked exactly as it is written on disk; 1: asked lower-cased.
void BM_ResolveCaseAgainstExists(benchmark::State& state) {
  const bench_support::scratch_root scratch;
  const stdfs::path exact = make_installed_application();
  const stdfs::path asked = state.range(0) == 0 ? exact : stdfs::path(lower_cased(exact.string()));
  if (standins::path::resolve_case(asked) != exact) std::abort();  // measure only a correct answer

  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    for (int i = 0; i < kCallsPerIteration; ++i) benchmark::DoNotOptimize(standins::path::resolve_case(asked));
    const double elapsed = seconds_of(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;
    start = clock_type::now();
    for (int i = 0; i < kCallsPerIteration; ++i) benchmark::DoNotOptimize(stdfs::exists(exact));
    anchor += seconds_of(start);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  state.counters["ratio"] = anchor > 0 ? ours / anchor : 0;
}
BENCHMARK(BM_ResolveCaseAgainstExists)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

