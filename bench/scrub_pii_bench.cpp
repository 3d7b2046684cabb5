// The crash-report scrubber on 1 KiB messages: plain text, and the worst case of a message made
// of Windows paths (each hashed one at a time) with e-mail addresses and HTML tags. The goal is
// under 1 ms per message; time per iteration is the time per message.
//
// Then the cost per byte of long texts (bytes_per_second): ordinary text beside "/./. " repeated,
// a text of many roots with nothing to hash that a scan going back and forth would take minutes
// per megabyte on. Both sizes of both texts should show about the same rate: the scrub is one
// pass per step, whatever the text.

#include <benchmark/benchmark.h>

#include <string>

#include "crash_reporting/scrub_pii.h"

namespace {

std::string repeated_to(std::size_t size, const std::string& piece) {
  std::string text;
  while (text.size() + piece.size() <= size) text += piece;
  text.resize(size, '.');
  return text;
}

std::string repeated_to_1kib(const std::string& piece) { return repeated_to(1024, piece); }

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

void scrub_long_text(benchmark::State& state, const std::string& piece) {
  const std::string text = repeated_to(static_cast<std::size_t>(state.range(0)), piece);
  for (auto _ : state) benchmark::DoNotOptimize(norv::crash_reporting::scrub_pii(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ScrubOrdinaryText(benchmark::State& state) {
  scrub_long_text(state, "the update finished without trouble; ");
}
BENCHMARK(BM_ScrubOrdinaryText)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ScrubDotsAndSlashes(benchmark::State& state) { scrub_long_text(state, "/./. "); }
BENCHMARK(BM_ScrubDotsAndSlashes)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
