// The depot checks on a 1 GB capsule file, against the openssl program in the same run:
//
//   BM_CheckMac              anchor: openssl dgst -sha256 (goal: ratio at most 1.1)
//   BM_CheckSignatures/1, /3 one valid signature; two of another key, then the valid one (the
//                            file is hashed once per signature tried)
//
// Counters: "ratio" our time over the anchor's; "peak_rss_MiB" the rise of the peak resident
// memory during one check (the file is hashed in pieces, so it stays small).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "testing/capsule_fixture/capsule_fixture.h"
#include "transport/verification/depot_validators.h"
#include "transport_bench_support.h"

namespace {

namespace fixture = testing_support::capsule_fixture;
using norv::protocol::updates::Depot;
using transport_bench::Scratch;

constexpr std::size_t kSize = 1000u << 20;

struct BigCapsule {
  Scratch scratch{"checkbench"};
  Depot::DownloadContext context;
  std::string good_signature, other_signature;
  double anchor_seconds = 0;

  BigCapsule() {
    const std::string piece = transport_bench::depot_content(1 << 20, 1);
    {
      std::ofstream out(scratch / "capsule", std::ios::binary);
      for (std::size_t written = 0; written < kSize; written += piece.size()) out << piece;
    }
    // The signatures sign the file's digest; the maker needs the bytes once.
    std::ifstream in(scratch / "capsule", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    context.set_depot_name("big");
    context.set_downloaded_temp_file_path((scratch / "capsule").string());
    context.set_mac(fixture::sha256_hex(bytes));
    context.set_usage(Depot::NEXT);
    good_signature = fixture::sign_capsule_hex(bytes, fixture::read_key_file("corvidaplus.private.pem"));
    other_signature = fixture::sign_capsule_hex(bytes, fixture::read_key_file("updaterservice.private.pem"));
    anchor_seconds = transport_bench::best_seconds_of("openssl dgst -sha256 '" +
                                                      (scratch / "capsule").string() + "' > /dev/null");
  }
};

BigCapsule& capsule() {
  static BigCapsule c;
  return c;
}

template <typename Check>
void measure(benchmark::State& state, Check check, double anchor_seconds) {
  double best = 1e30, peak_rise = 0;
  for (auto _ : state) {
    transport_bench::reset_peak_memory();
    const double before = transport_bench::status_mib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    check();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak_rise = std::max(peak_rise, transport_bench::status_mib("VmHWM") - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["anchor_ms"] = anchor_seconds * 1e3;
  state.counters["ratio"] = best / anchor_seconds;
  state.counters["peak_rss_MiB"] = peak_rise;
}

void BM_CheckMac(benchmark::State& state) {
  BigCapsule& c = capsule();
  measure(
      state, [&] { norv::pipeline::depot_validators::check_mac(c.context, nullptr); }, c.anchor_seconds);
}
BENCHMARK(BM_CheckMac)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckSignatures(benchmark::State& state) {
  BigCapsule& c = capsule();
  Depot::DownloadContext context = c.context;
  for (int i = 1; i < state.range(0); ++i)
    context.mutable_signatures()->add_signatures()->set_signature(c.other_signature);
  context.mutable_signatures()->add_signatures()->set_signature(c.good_signature);
  const auto configuration = std::make_shared<const norv::pipeline::pipeline_configuration>(
      "/data", "corvidaplus4", "https://pipeline.example", "public", "", std::vector<std::string>{},
      "10.0.17763", fixture::read_key_file("corvidaplus.public.pem"), "", norv::pipeline::canary_settings{},
      std::vector<std::string>{"https://a", "https://b"}, norv::pipeline::pipeline_flags{},
      std::map<std::string, bool>{}, std::weak_ptr<norv::pipeline::ireporting_handler>{}, nullptr);
  measure(
      state, [&] { norv::pipeline::depot_validators::check_signatures(configuration, context, nullptr); },
      c.anchor_seconds * static_cast<double>(state.range(0)));
}
BENCHMARK(BM_CheckSignatures)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
