// The updates endpoint serving a large depot file to a router client.
//
//   BM_DepotContentThroughRouter  GET "/updates/depot/content" of a 50 MB plain depot file, from
//                                 the request to the unpacked reply in the client's hands, through
//                                 a started endpoint in the test host
//                                 anchor: cat of the same file, read whole through a pipe into
//                                 this process's memory  (goal: ratio at most 2)
//
// "ratio" is the best of our runs over the best of the anchor's, both in the same process run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "norv/common_protocol/updates.pb.h"
#include "scratch_root.h"
#include "testing/updates_host/updates_host.h"
#include "updates/updates_paths.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace host = testing_support::updates_host;

constexpr std::size_t kFileSize = 50u << 20;

// The bytes `cat` writes for `file`, read through a pipe.
std::string cat_into_memory(const std::string& file) {
  std::string bytes;
  bytes.reserve(kFileSize);
  FILE* pipe = ::popen(("cat '" + file + "'").c_str(), "r");
  if (pipe == nullptr) return bytes;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
  ::pclose(pipe);
  return bytes;
}

void BM_DepotContentThroughRouter(benchmark::State& state) {
  bench_support::scratch_root root;
  host::updates_host updates;
  const auto file = host::depot_folder(host::kCurrentBuild, "D1") / "large.bin";
  {
    std::string block(1 << 20, '\0');
    std::mt19937 random(40);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
      for (auto& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  double anchor = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = clock_type::now();
    const std::string bytes = cat_into_memory(file.string());
    anchor = std::min(anchor, std::chrono::duration<double>(clock_type::now() - start).count());
    if (bytes.size() != kFileSize) state.SkipWithError("cat read a short file");
  }

  norv::protocol::updates::ContentRequest request;
  request.set_type(norv::protocol::updates::ContentRequest::FILE);
  request.set_pipeline_url("pipeline://D1/large.bin");
  double best = 1e30;
  for (auto _ : state) {
    const auto start = clock_type::now();
    const auto answer = host::updates_host::send(norv::protocol::Message::GET, norv::updates::paths::depot_content,
                                                 &request, std::chrono::seconds(60));
    norv::protocol::updates::ContentRequest reply;
    // The completed envelope is read in place: the client unpacks the reply once.
    if (!answer || !answer->message()->payload().UnpackTo(&reply) || reply.content().size() != kFileSize) {
      state.SkipWithError("no content");
      break;
    }
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["anchor_ms"] = anchor * 1e3;
  state.counters["ratio"] = best / anchor;
}
BENCHMARK(BM_DepotContentThroughRouter)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
