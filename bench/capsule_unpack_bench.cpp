// Unpacking encrypted, xz-compressed depot capsules of 200 MB, and decompress_file, each against
// the standard tools doing the same work in the same run:
//
//   BM_UnpackOneFile     one 200 MB file        anchor: openssl enc -d -aes-128-ctr | xz -d -T1
//   BM_UnpackManyFiles   5,000 files, 200 MB    the same anchor over all files' xz streams
//   BM_DecompressFile    200 MB                 anchor: xz -d -T1
//
// The anchor decrypts a CTR copy of the same xz data (the capsule's AES-GCM stream without tag
// is counter mode, which the openssl program offers as aes-128-ctr). Counters: "ratio" is our
// time over the anchor's (goals: one file at most 1.3, decompress_file at most 1.2);
// "pbkdf2_floor_ms" the time of the key derivations alone (one per block: 1000 rounds of
// HMAC-SHA-512 each), which bounds the many-files case from below; "peak_rss_MiB" the rise of
// the peak resident memory during one unpack, beside "largest_file_MiB" (the reader streams each
// file to disk, so the peak stays near its buffers whatever the file's size).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "testing/capsule_fixture/capsule_fixture.h"
#include "transport/capsule/decompress_file.h"
#include "transport/capsule/decrypt_transfo.h"
#include "transport/capsule/iceberg_unpacker.h"
#include "transport_bench_support.h"

namespace {

namespace fixture = testing_support::capsule_fixture;
using transport_bench::Scratch;

constexpr std::size_t kTotal = 200u << 20;
constexpr std::uint32_t kPreset = 1;  // fast to make; decoding speed barely depends on it

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

std::string ctr_encrypt(const std::string& key, const std::string& iv16, const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv16.data()));
  std::string out(plain.size(), '\0');
  int produced = 0;
  EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &produced,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return out;
}

norv::protocol::updates::Key key_record() {
  const auto key = fixture::known_answer_key();
  norv::protocol::updates::Key record;
  record.set_name(key.name);
  record.set_version(1);
  record.set_key(fixture::base64(key.bytes));
  return record;
}

struct Capsule {
  Scratch scratch{"capsulebench"};
  std::size_t files = 0;
  std::size_t largest = 0;
  double anchor_seconds = 0;

  explicit Capsule(std::size_t file_count) : files(file_count) {
    const auto key = fixture::known_answer_key();
    fixture::capsule_description d;
    d.key = key;
    d.header_sha = "header";
    d.compression = "xz";
    std::string all_xz;
    const std::size_t each = kTotal / file_count;
    for (std::size_t i = 0; i < file_count; ++i) {
      fixture::fixture_file file{"dir" + std::to_string(i % 50) + "/file" + std::to_string(i), 420,
                                 transport_bench::depot_content(each, static_cast<std::uint32_t>(i)), "",
                                 "sha" + std::to_string(i)};
      all_xz += fixture::xz_compress(file.content, kPreset);
      largest = std::max(largest, file.content.size());
      d.files.push_back(std::move(file));
    }
    d.xz_preset = kPreset;
    transport_bench::write_file(scratch / "capsule", fixture::make_capsule(d));
    d.files.clear();
    const std::string iv(16, '\x42');
    transport_bench::write_file(scratch / "anchor.ctr", ctr_encrypt(key.bytes, iv, all_xz));
    anchor_seconds = transport_bench::best_seconds_of(
        "openssl enc -d -aes-128-ctr -K " + hex(key.bytes) + " -iv " + hex(iv) + " -in '" +
        (scratch / "anchor.ctr").string() + "' | xz -d -T1 > '" + (scratch / "anchor.out").string() + "'");
  }
};

Capsule& one_file() {
  static Capsule capsule(1);
  return capsule;
}
Capsule& many_files() {
  static Capsule capsule(5000);
  return capsule;
}

void run_unpack(benchmark::State& state, Capsule& capsule) {
  const auto key = key_record();
  const norv::pipeline::content_key_lookup lookup = [&](const std::string&) { return key; };
  const std::filesystem::path depot = capsule.scratch / "depot";
  double best = 1e30, peak_rise = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(depot);
    transport_bench::reset_peak_memory();
    const double before = transport_bench::status_mib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const auto entries = norv::pipeline::iceberg_unpacker((capsule.scratch / "capsule").string(), lookup)
                             .unpack(depot.string());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak_rise = std::max(peak_rise, transport_bench::status_mib("VmHWM") - before);
    if (entries.size() != capsule.files) state.SkipWithError("wrong entry count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["anchor_ms"] = capsule.anchor_seconds * 1e3;
  state.counters["ratio"] = best / capsule.anchor_seconds;
  state.counters["peak_rss_MiB"] = peak_rise;
  state.counters["largest_file_MiB"] = static_cast<double>(capsule.largest) / (1 << 20);
}

void BM_UnpackOneFile(benchmark::State& state) { run_unpack(state, one_file()); }
BENCHMARK(BM_UnpackOneFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnpackManyFiles(benchmark::State& state) {
  run_unpack(state, many_files());
  // One derivation per block: the manifest and every file.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(norv::pipeline::derive_block_iv("sha", "k1"));
  const double one = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
  state.counters["pbkdf2_floor_ms"] = one * static_cast<double>(many_files().files + 1) * 1e3;
}
BENCHMARK(BM_UnpackManyFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecompressFile(benchmark::State& state) {
  static Scratch scratch("xzbench");
  static const double anchor = [] {
    transport_bench::write_file(scratch / "in.xz",
                                fixture::xz_compress(transport_bench::depot_content(kTotal, 7), kPreset));
    return transport_bench::best_seconds_of("xz -d -T1 -c '" + (scratch / "in.xz").string() + "' > '" +
                                            (scratch / "anchor.out").string() + "'");
  }();
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    norv::pipeline::decompress_file((scratch / "in.xz").string(), (scratch / "out").string(), nullptr);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["anchor_ms"] = anchor * 1e3;
  state.counters["ratio"] = best / anchor;
}
BENCHMARK(BM_DecompressFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
