// The VCDIFF decoder rebuilding a target of about 45 MiB from a 48 MiB source, against `xdelta3 -d` on the
// same files in the same run. Counters: "ratio" is our time over the program's (goal: at most
// 1.5; the program also pays for process start and file I/O), bytes_per_second the target
// throughput. The decoder is driven as the patcher drives it: 16 KiB delta chunks, source blocks
// on request.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "standins/vcdiff/apply.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSize = 48u << 20;

void write_file(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Source: random letters; target: the source in pieces of up to 16 KiB, 70 % kept in place, 15 %
// copied from elsewhere, 15 % replaced by new bytes (a delta of a few MiB).
struct Scratch {
  std::filesystem::path folder;
  Bytes source, delta;
  std::size_t target_size = 0;
  double xdelta_seconds = 0;

  Scratch() {
    char name[] = "/tmp/nr-vcdiffbench-XXXXXX";
    folder = mkdtemp(name);
    std::mt19937 rng(42);
    source.resize(kSize);
    for (auto& b : source) b = static_cast<std::uint8_t>('a' + rng() % 20);
    Bytes target;
    target.reserve(kSize + (1 << 20));
    for (std::size_t at = 0; at < source.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 16384, source.size() - at);
      const unsigned choice = rng() % 20;
      if (choice < 14) {
        target.insert(target.end(), source.begin() + at, source.begin() + at + n);
      } else if (choice < 17) {
        const std::size_t from = rng() % (source.size() - n);
        target.insert(target.end(), source.begin() + from, source.begin() + from + n);
      } else {
        for (std::size_t i = 0; i < n / 2 + 1; ++i) target.push_back(static_cast<std::uint8_t>(rng()));
      }
      at += n;
    }
    target_size = target.size();
    write_file(folder / "old", source);
    write_file(folder / "new", target);
    const std::string old_file = (folder / "old").string(), new_file = (folder / "new").string(),
                      delta_file = (folder / "delta").string();
    seconds_of("xdelta3 -q -f -e -S none -s '" + old_file + "' '" + new_file + "' '" + delta_file + "'");
    delta = read_file(delta_file);
    const std::string decode = "xdelta3 -q -f -d -c -s '" + old_file + "' '" + delta_file + "' > /dev/null";
    xdelta_seconds = 1e30;
    for (int i = 0; i < 3; ++i) xdelta_seconds = std::min(xdelta_seconds, seconds_of(decode));
  }
  ~Scratch() { std::filesystem::remove_all(folder); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_VcdiffDecode(benchmark::State& state) {
  Scratch& s = scratch();
  // The output goes to one reused buffer, as a file write would go to the page cache.
  Bytes target(s.target_size);
  double best = 1e30;
  for (auto _ : state) {
    std::size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto status =
        standins::vcdiff::apply_delta(s.source, s.delta, [&](std::span<const std::uint8_t> bytes) {
          if (bytes.size() <= target.size() - written)
            std::memcpy(target.data() + written, bytes.data(), bytes.size());
          written += bytes.size();
        });
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (written != s.target_size) state.SkipWithError(status.error_text.c_str());
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.target_size));
  state.counters["delta_MiB"] = static_cast<double>(s.delta.size()) / (1 << 20);
  state.counters["xdelta3_ms"] = s.xdelta_seconds * 1e3;
  state.counters["ratio"] = best / s.xdelta_seconds;
}
BENCHMARK(BM_VcdiffDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
