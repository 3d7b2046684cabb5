// The patcher rebuilding a capsule of about 200 MB from a 200 MB cached capsule and a VCDIFF delta,
// file to file through its streams, against `xdelta3 -d -s` on the same files in the same run.
// Capsules are encrypted and compressed, so their bytes look random: the new capsule is the old
// one with most pieces kept in place, some moved and some replaced by new bytes.
// Counters: "ratio" our time over the program's (goal: at most 1.5); "peak_rss_MiB" the rise of
// the peak resident memory during one patch (bounded: one source block, one delta chunk and the
// decoder's current window).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "transport/capsule/xdelta_patcher.h"
#include "transport_bench_support.h"

namespace {

using transport_bench::Scratch;

constexpr std::size_t kSize = 200u << 20;

struct Files {
  Scratch scratch{"patchbench"};
  double anchor_seconds = 0;
  std::uint64_t target_size = 0;

  Files() {
    std::string source = transport_bench::random_bytes(kSize, 3);
    // The new capsule: the old one in pieces, most kept in place, some moved, some new.
    std::mt19937 rng(4);
    std::string target;
    target.reserve(kSize + (8 << 20));
    for (std::size_t at = 0; at < source.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 65536, source.size() - at);
      const unsigned choice = rng() % 20;
      if (choice < 16) {
        target.append(source, at, n);
      } else if (choice < 18) {
        target.append(source, rng() % (source.size() - n), n);
      } else {
        target += transport_bench::random_bytes(n, static_cast<std::uint32_t>(rng()));
      }
      at += n;
    }
    target_size = target.size();
    transport_bench::write_file(scratch / "old", source);
    transport_bench::write_file(scratch / "new", target);
    source.clear();
    target.clear();
    transport_bench::best_seconds_of("xdelta3 -q -f -e -S none -s '" + (scratch / "old").string() + "' '" +
                                         (scratch / "new").string() + "' '" + (scratch / "delta").string() +
                                         "'",
                                     1);
    anchor_seconds = transport_bench::best_seconds_of("xdelta3 -q -f -d -s '" + (scratch / "old").string() +
                                                      "' '" + (scratch / "delta").string() + "' '" +
                                                      (scratch / "anchor.out").string() + "'");
  }
};

void BM_XdeltaPatch(benchmark::State& state) {
  static Files files;
  double best = 1e30, peak_rise = 0;
  for (auto _ : state) {
    transport_bench::reset_peak_memory();
    const double before = transport_bench::status_mib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    {
      std::ifstream source(files.scratch / "old", std::ios::binary);
      std::ifstream delta(files.scratch / "delta", std::ios::binary);
      std::ofstream output(files.scratch / "out", std::ios::binary | std::ios::trunc);
      norv::pipeline::xdelta_patcher().patch(source, delta, output, nullptr, files.target_size);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak_rise = std::max(peak_rise, transport_bench::status_mib("VmHWM") - before);
  }
  if (std::system(
          ("cmp -s '" + (files.scratch / "out").string() + "' '" + (files.scratch / "new").string() + "'")
              .c_str()) != 0)
    state.SkipWithError("the patched file differs from the new capsule");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.target_size));
  state.counters["anchor_ms"] = files.anchor_seconds * 1e3;
  state.counters["ratio"] = best / files.anchor_seconds;
  state.counters["peak_rss_MiB"] = peak_rise;
}
BENCHMARK(BM_XdeltaPatch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
