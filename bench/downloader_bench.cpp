// Downloading 1 GiB over loopback HTTPS through each back end of the downloader, against the
// curl program fetching the same URL into a file of the same folder in the same run; and four
// downloads at once through the downloader's queue against four curl processes at once.
// Counters: "ratio" is our best time over curl's best (goal for the curl back end: at most
// 1.25, i.e. at least 0.8x curl's throughput), bytes_per_second our throughput. The server is
// the in-process loopback server streaming a generated body.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "downloader/curl_download_query.h"
#include "downloader/download_job.h"
#include "downloader/downloader.h"
#include "downloader/winapi_download_query.h"
#include "standins/system_root.h"
#include "testing/http_server/loopback_server.h"
#include "testing/pki/signing_fixtures.h"

namespace {

namespace http = testing_support::http;
namespace pki = testing_support::pki;
using namespace norv::downloader;

constexpr std::uint64_t kSize = 1ull << 30;

double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Scratch {
  std::filesystem::path root;
  std::unique_ptr<http::LoopbackServer> server;
  std::string url;
  double curl_seconds = 1e30;
  double curl4_seconds = 1e30;

  Scratch() {
    spdlog::set_level(spdlog::level::warn);  // one line per job state change would swamp the output
    char name[] = "/tmp/nr-downloadbench-XXXXXX";
    root = mkdtemp(name);
    standins::root::set_for_testing(root);
    const auto& fixtures = pki::SigningFixtures::shared();
    fixtures.trust_ca(root);
    std::ofstream(root / "ca.pem") << fixtures.ca.certificate_pem;
    server = std::make_unique<http::LoopbackServer>();
    server->set("/big", http::Answer{.generated_size = kSize});
    url = server->https_url("/big");
    const std::string fetch = "curl -s --cacert '" + (root / "ca.pem").string() + "' '" + url + "' -o '" +
                              (root / "curl").string();
    for (int i = 0; i < 2; ++i) curl_seconds = std::min(curl_seconds, seconds_of(fetch + ".bin'"));
    std::string four;
    for (int i = 0; i < 4; ++i) four += fetch + std::to_string(i) + "' & ";
    four += "wait";
    curl4_seconds = seconds_of(four);
    for (int i = 0; i < 4; ++i) std::filesystem::remove(root / ("curl" + std::to_string(i)));
    std::filesystem::remove(root / "curl.bin");
  }
  ~Scratch() {
    server.reset();
    standins::root::clear_override();
    std::filesystem::remove_all(root);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void RunBackEnd(benchmark::State& state, const std::shared_ptr<DownloadQueryFactory>& factory) {
  Scratch& s = scratch();
  double best = 1e30;
  for (auto _ : state) {
    auto job = std::make_shared<DownloadJob>(RetryPolicy{{0}, 0, 0, 500});
    job->setUrl(s.url);
    job->createTempFilePath(s.root.string());
    const auto start = std::chrono::steady_clock::now();
    const auto code = job->executeDownload({factory}, nullptr, {});
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (code != Success || job->getDataWritten() != kSize) state.SkipWithError("the download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["curl_ms"] = s.curl_seconds * 1e3;
  state.counters["ratio"] = best / s.curl_seconds;
}

void BM_CurlBackEnd(benchmark::State& state) { RunBackEnd(state, std::make_shared<CurlDownloadQueryFactory>()); }
BENCHMARK(BM_CurlBackEnd)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_WinHttpBackEnd(benchmark::State& state) {
  RunBackEnd(state, std::make_shared<WinApiDownloadQueryFactory>());
}
BENCHMARK(BM_WinHttpBackEnd)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Counts the results of a job; the downloader's hooks run on its workers.
class CountingJob : public DownloadJob {
 public:
  using DownloadJob::DownloadJob;
  std::atomic<int> results{0};
  std::atomic<int> successes{0};

 protected:
  void onDownloadResult(std::int32_t code) override {
    if (code == Success) ++successes;
    ++results;
  }
};

void BM_FourJobsThroughTheQueue(benchmark::State& state) {
  Scratch& s = scratch();
  double best = 1e30;
  for (auto _ : state) {
    auto downloader = Downloader::create({.backends = {0, 1}, .jobFolder = s.root.string()}, true);
    std::vector<std::shared_ptr<CountingJob>> jobs;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      jobs.push_back(std::make_shared<CountingJob>(RetryPolicy{{0}, 0, 0, 500}));
      jobs.back()->setUrl(s.url);
      downloader->downloadToFile(jobs.back());
    }
    for (const auto& job : jobs)
      while (job->results.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& job : jobs)
      if (job->successes.load() != 1) state.SkipWithError("a download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * kSize));
  state.counters["curl4_ms"] = s.curl4_seconds * 1e3;
  state.counters["ratio"] = best / s.curl4_seconds;
}
BENCHMARK(BM_FourJobsThroughTheQueue)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
