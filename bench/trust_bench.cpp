// Verifying the detached signature of a 20 MiB file (WinVerifyTrust's check: CMS content digest,
// signer signature, chain to the root's trusted CA), against `openssl cms -verify` of the same
// file and signature in the same run. Counters: "ratio" is our best time over the program's
// best (the program also pays for process start), bytes_per_second our throughput. The data is
// made here: random bytes, signed with a fresh test CA.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "standins/system_root.h"
#include "testing/pki/test_pki.h"
#include "win/wintrust.h"

namespace {

namespace pki = testing_support::pki;
constexpr std::size_t kSize = 20u << 20;

double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Scratch {
  std::filesystem::path root;
  std::filesystem::path file;
  double openssl_seconds = 1e30;

  Scratch() {
    char name[] = "/tmp/nr-trustbench-XXXXXX";
    root = mkdtemp(name);
    standins::root::set_for_testing(root);
    const auto ca = pki::make_ca({.common_name = "Bench CA"});
    const auto signer = pki::make_certificate(ca, {.common_name = "Norrvale Inc"});
    pki::trust(root, ca.certificate_pem);
    std::ofstream(root / "ca.pem") << ca.certificate_pem;

    std::string data(kSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto value = rng();
      data.replace(i, 8, reinterpret_cast<const char*>(&value), 8);
    }
    file = root / "payload.bin";
    std::ofstream(file, std::ios::binary) << data;
    pki::sign_file(file, signer);

    const std::string command = "openssl cms -verify -binary -inform DER -purpose any -in '" + file.string() +
                                ".p7s' -content '" + file.string() + "' -CAfile '" +
                                (root / "ca.pem").string() + "' -out /dev/null 2>/dev/null";
    for (int i = 0; i < 3; ++i) openssl_seconds = std::min(openssl_seconds, seconds_of(command));
  }
  ~Scratch() {
    standins::root::clear_override();
    std::filesystem::remove_all(root);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_VerifySignedFile(benchmark::State& state) {
  Scratch& s = scratch();
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = win::trust::verify_file(s.file);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result != 0) state.SkipWithError("the signature did not verify");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["openssl_ms"] = s.openssl_seconds * 1e3;
  state.counters["ratio"] = best / s.openssl_seconds;
}
BENCHMARK(BM_VerifySignedFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
