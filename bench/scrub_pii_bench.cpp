// The crash-report scrubber on 1 KiB messages: plain text, and the worst case of a message made
// of Windows paths (each hashed one at a time) with e-mail addresses and HTML tags. The goal is
// under 1 ms per message; time per iteration is the time per message.

#include <benchmark/benchmark.h>

#include <string>

#include "crash_reporting/scrub_pii.h"

namespace {

std::string repeated_to_1kib(const std::string& piece) {
  std::string text;
  while (text.size() + piece.size() <= 1024) text += piece;
  text.resize(1024, '.');
  return text;
}

void BM_ScrubPlain(benchmark::State& state) {
  const std::string text = repeated_to_1kib("the update finished without trouble; ");
  for (auto _ : state) benchmark::DoNotOptimize(norv::crash_reporting::scrub_pii(text));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ScrubPlain)->Unit(benchmark::kMicrosecond);

void BM_ScrubManyPaths(benchmark::State& state) {
  const std::string text = repeated_to_1kib("C:\\Users\\jane\\f7.log;");
  for (auto _ : state) benchmark::DoNotOptimize(norv::crash_reporting::scrub_pii(text));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ScrubManyPaths)->Unit(benchmark::kMicrosecond);

void BM_ScrubMixed(benchmark::State& state) {
  const std::string text = repeated_to_1kib("<b>D:\\Data\\a b\\x.txt</b> jane@mail.example /Users/jane/d ");
  for (auto _ : state) benchmark::DoNotOptimize(norv::crash_reporting::scrub_pii(text));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ScrubMixed)->Unit(benchmark::kMicrosecond);

}  // namespace
