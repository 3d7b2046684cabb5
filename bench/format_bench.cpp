// utils::string::Format against a plain snprintf into a stack buffer, for typical log texts of
// 30 to 200 bytes with %s, %d and %ls. The "ratio" counter of the Format runs is its time per
// call over snprintf's for the same text (goal: at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/strings/format.h"

namespace {

struct LogText {
  const char* format;
  const char* narrow;
  const wchar_t* wide;
  int number;
};

// Short, medium and long log texts in the shapes the system writes; each takes
// (narrow text, number, wide text, number) in that order.
const LogText kTexts[] = {
    {"%s: result %d (%ls) code %d\n", "Router::start", L"ok", 0},
    {"[%s] request %d on path %ls completed with result %d\n", "router_impl::post_message",
     L"/updates/status", 42},
    {"%s(): attempt %d: copying plug-in folder %ls to the host application's extension folder, %d left\n",
     "CAdobeCEPPlugIn::InstallPlugIn",
     L"/ProgramData/Norrvale/Corvida+/Plugins/CEP/com.norrvale.corvida.panel/CSXS/manifest.xml", 1},
};

template <typename Call>
double seconds_per_call(Call call) {
  constexpr int kCalls = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

int snprintf_text(char* buffer, std::size_t size, const LogText& t) {
  return std::snprintf(buffer, size, t.format, t.narrow, t.number, t.wide, t.number);
}

void BM_Snprintf(benchmark::State& state) {
  const auto& t = kTexts[state.range(0)];
  char buffer[512];
  for (auto _ : state) benchmark::DoNotOptimize(snprintf_text(buffer, sizeof buffer, t));
}

void BM_Format(benchmark::State& state) {
  const auto& t = kTexts[state.range(0)];
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::string::Format(t.format, t.narrow, t.number, t.wide, t.number));
  // A side-by-side measurement in the same process gives the ratio the goal is stated in.
  char buffer[512];
  const double plain =
      seconds_per_call([&] { benchmark::DoNotOptimize(snprintf_text(buffer, sizeof buffer, t)); });
  const double ours = seconds_per_call([&] {
    benchmark::DoNotOptimize(utils::string::Format(t.format, t.narrow, t.number, t.wide, t.number));
  });
  state.counters["ratio"] = ours / plain;
  state.counters["bytes"] = static_cast<double>(snprintf_text(buffer, sizeof buffer, t));
}

}  // namespace

BENCHMARK(BM_Snprintf)->DenseRange(0, 2);
BENCHMARK(BM_Format)->DenseRange(0, 2);
