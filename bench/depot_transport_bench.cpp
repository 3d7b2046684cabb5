// The depot transport's hot paths, each against its anchor in the same run:
//
//   BM_ReadDetails           get_details on a details document of 5,000 depots, against
//                            nlohmann-json parsing the same text (goal: ratio at most 3);
//   BM_XzDepotJob            a depot job on a 200 MB xz capsule over loopback HTTPS (download,
//                            decompress, MAC), against curl -o, xz -d and sha256sum in sequence
//                            (goal: at most 1.3);
//   BM_DifferentialDepotJob  the same depot as a VCDIFF delta against the cached capsule, against
//                            curl, xdelta3 -d and sha256sum (goal: at most 1.5).
//
// "ratio" is our best time over the anchor's. NORV_BENCH_DEPOT_MB changes the capsule size.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crash_reporting/ireporting_handler.h"
#include "downloader/downloader.h"
#include "standins/system_root.h"
#include "testing/capsule_fixture/capsule_fixture.h"
#include "testing/http_server/loopback_server.h"
#include "testing/pki/signing_fixtures.h"
#include "transport/download/capsule_download_group.h"
#include "transport/download/json_download_jobs.h"
#include "transport_bench_support.h"

namespace {

namespace fixture = testing_support::capsule_fixture;
namespace updates = norv::protocol::updates;
using namespace norv::pipeline;

// The pipeline as far as the jobs ask it: a channel, a region, and a signal when a depot arrives.
class BenchContext : public pipeline_download_context {
 public:
  // The configuration is fixed at construction and returned by get_configuration unchanged, so a
  // context can serve several jobs in turn.
  explicit BenchContext(std::shared_ptr<const pipeline_configuration> configuration)
      : configuration_(std::move(configuration)) {}
  updates::Channel get_channel() override {
    updates::Channel channel;
    channel.set_pipeline_host("https://127.0.0.1");
    channel.set_name("public");
    return channel;
  }
  std::shared_ptr<const pipeline_configuration> get_configuration() override { return configuration_; }
  std::string get_current_region() override { return "DE"; }
  void on_update_check_result(const update_check_result&) override {}
  void on_update_details_result(const update_details_result&) override {}
  void on_unpack_started() override {}
  // Of the callbacks, just this one and set_error call finish and so release wait; the others
  // return fixed answers or do nothing.
  void on_depot_downloaded(const updates::Depot_DownloadContext&) override { finish(true); }
  void remove_cache_entry(const std::string&) override {}
  void set_error(std::int32_t, const std::string&) override { finish(false); }
  void set_progress(updates::Status_ProgressType, float, float, std::uint64_t, std::uint64_t) override {}
  void set_retry_countdown(std::int32_t, std::uint32_t) override {}
  // Accepts every state change without recording it, so no transition is refused here.
  bool set_depot_state(const updates::Depot_DownloadContext&, updates::Depot_State, updates::Depot_State) override {
    return true;
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return nullptr; }

  // Waits for the depot's end; true when it was handed over.
  bool wait() {
    // The predicate covers a depot that ends before wait is entered: done_ is then already true
    // and the call returns at once. Clearing done_ readies the context for the next iteration; ok_
    // needs no reset because finish writes it together with done_. If neither end callback comes,
    // this blocks without a timeout.
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
    done_ = false;
    return ok_;
  }

 private:
  // Both flags change under one lock, so a waiter that sees done_ also sees the matching ok_. Two
  // calls before a wait leave the later result.
  void finish(bool ok) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    ended_.notify_all();
  }
  const std::shared_ptr<const pipeline_configuration> configuration_;
  // Guards done_ and ok_, which the callbacks may write while the benchmark thread sits in wait.
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool ok_ = false;
};

// Only the data folder varies between the benchmarks; the hosts are loopback addresses and the
// reporting handler is an empty weak pointer.
std::shared_ptr<const pipeline_configuration> configuration_in(const std::string& data_folder) {
  return std::make_shared<const pipeline_configuration>(
      data_folder, "corvidaplus", "https://127.0.0.1", "public", "", std::vector<std::string>{}, "10.0.17763", "", "",
      canary_settings{}, std::vector<std::string>{"https://127.0.0.1", "https://127.0.0.2"}, pipeline_flags{},
      std::map<std::string, bool>{}, std::weak_ptr<ireporting_handler>{}, nullptr);
}

// Builds the input for BM_ReadDetails. The entries differ in name, url, size and mac, while keys
// repeat: i % 7 yields k0 to k6, so depot_9 uses k2. The 512-character signature gives each entry
// a long string to read.
std::string details_document(std::size_t depots) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < depots; ++i) {
    // Appended piece by piece: g++ 12 at -O3 misreads "literal" + string as overlapping.
    std::string name = "depot_";
    name += std::to_string(i);
    std::string key = "k";
    key += std::to_string(i % 7);
    std::string capsule_url = "/capsules/";
    capsule_url += name;
    // nlohmann-json turns a braced list of pairs that start with a string into an object; the
    // explicit array() calls keep the one-element lists as arrays.
    list.push_back({{"name", name},
                    {"url", capsule_url},
                    {"size", 1000 + i},
                    {"cipherSuite", "aes-128-gcm"},
                    {"iv", "000102030405060708090a0b"},
                    {"key", key},
                    {"mac", fixture::sha256_hex(name)},
                    {"required", i % 3 == 0},
                    {"dependsOn", nlohmann::json::array({"depot_0"})},
                    {"signatures", {{"version", 1}, {"signatures", nlohmann::json::array({{{"signature", std::string(512, 'a')}}})}}}});
  }
  return nlohmann::json{{"version", "2.0"}, {"buildId", 101}, {"branch", "main"},
                        {"keys", {{"accessGroup", "g"}}}, {"depots", list}}
      .dump();
}

void BM_ReadDetails(benchmark::State& state) {
  const std::string text = details_document(5000);
  // The job is used just for its get_details method; it is never started, so its URL is not
  // fetched and no server is needed.
  auto context = std::make_shared<BenchContext>(configuration_in("/tmp"));
  auto job = std::make_shared<long_json_download_job>(context, "https://127.0.0.1/details.json",
                                                      std::map<std::string, std::string>{});
  // Best of three parses, taken before the measured loop. 1e30 exceeds any real duration, so the
  // first run replaces it.
  double anchor = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
    anchor = std::min(anchor, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The result lives until the end of the iteration, so the clock is read before it is
    // destroyed.
    const auto details = job->get_details(text);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Without the count check, a quick failure or a partial read would pass as a good time.
    if (!details || details->depository.depots_size() != 5000) state.SkipWithError("the document was not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nlohmann_ms"] = anchor * 1e3;
  state.counters["ratio"] = best / anchor;
}
BENCHMARK(BM_ReadDetails)->Unit(benchmark::kMillisecond)->UseRealTime();

// A served xz capsule and delta of one depot, with the anchors' times.
struct DepotService {
  // Declared first and therefore destroyed last, after the server that serves a folder inside it.
  transport_bench::Scratch scratch{"depotbench"};
  std::unique_ptr<testing_support::http::LoopbackServer> server;
  std::string old_capsule;
  std::string new_capsule;
  // SHA-256 of the unpacked capsules, not of the .xz or delta files that are served.
  std::string old_mac;
  std::string new_mac;
  double xz_anchor = 0;
  double delta_anchor = 0;

  DepotService() {
    const char* size_text = std::getenv("NORV_BENCH_DEPOT_MB");
    // The cast comes before the multiplication so that the product is computed in size_t: 2048 MB
    // is 2147483648 bytes, one more than a 32-bit int holds. Text without a leading number gives
    // 0.
    const std::size_t size = static_cast<std::size_t>(size_text ? std::atoi(size_text) : 200) * 1024 * 1024;
    standins::root::set_for_testing(scratch / "root");
    std::filesystem::create_directories(scratch / "root");
    const auto& fixtures = testing_support::pki::SigningFixtures::shared();
    fixtures.trust_ca(scratch / "root");
    // The curl anchors get the same certificate authority through --cacert as is trusted below the
    // root folder.
    transport_bench::write_file(scratch / "ca.pem", fixtures.ca.certificate_pem);
    std::filesystem::create_directories(scratch / "data/jobs");

    old_capsule = transport_bench::depot_content(size, 1);
    new_capsule = old_capsule;
    // XOR with a non-zero value changes the byte whatever it was. At 200 MB this alters 200 bytes,
    // at offsets 0, 1048576 and so on.
    for (std::size_t at = 0; at < new_capsule.size(); at += 1 << 20) new_capsule[at] ^= 0x5a;  // a change per MiB
    old_mac = fixture::sha256_hex(old_capsule);
    new_mac = fixture::sha256_hex(new_capsule);
    std::string delta;
    if (!fixture::make_delta(old_capsule, new_capsule, "-S none", delta)) throw std::runtime_error("no delta");
    std::filesystem::create_directories(scratch / "serve");
    // RunDepotJob passes the plain url /depots/D1, which has no file here. The served names add
    // .xz, or .delta- with the old capsule's digest, which ties a delta to the capsule it applies
    // to.
    transport_bench::write_file(scratch / "serve/D1.xz", fixture::xz_compress(new_capsule, 0));
    transport_bench::write_file(scratch / ("serve/D1.delta-" + old_mac), delta);
    // Source for both sides of the delta comparison: xdelta3 reads it with -s, the job through
    // cached->stream.
    transport_bench::write_file(scratch / "old", old_capsule);
    server = std::make_unique<testing_support::http::LoopbackServer>();
    server->serve_folder("/depots/", scratch / "serve");

    const std::string curl = "curl -s --cacert '" + (scratch / "ca.pem").string() + "' ";
    const std::string out = (scratch / "anchor").string();
    // The && chain stops at the first failing tool. xz -d removes its input, so only the output is
    // left to delete; xdelta3 keeps its input, so the delta anchor removes two files.
    xz_anchor = transport_bench::best_seconds_of(curl + "'" + server->https_url("/depots/D1.xz") + "' -o '" + out +
                                                 ".xz' && xz -d -f '" + out + ".xz' && sha256sum '" + out +
                                                 "' > /dev/null && rm -f '" + out + "'");
    delta_anchor = transport_bench::best_seconds_of(
        curl + "'" + server->https_url("/depots/D1.delta-" + old_mac) + "' -o '" + out + ".delta' && xdelta3 -d -f -s '" +
        (scratch / "old").string() + "' '" + out + ".delta' '" + out + "' && sha256sum '" + out +
        "' > /dev/null && rm -f '" + out + "' '" + out + ".delta'");
  }
  // The server stops while the root override still stands; the scratch folder goes afterwards,
  // with the members.
  ~DepotService() {
    server.reset();
    standins::root::clear_override();
  }
};

// Built on first use and shared by both depot benchmarks, so the capsules, the delta and the
// anchor times are made once, outside the measured loops.
DepotService& service() {
  static DepotService s;
  return s;
}

void RunDepotJob(benchmark::State& state, bool differential) {
  DepotService& s = service();
  auto configuration = configuration_in((s.scratch / "data").string());
  auto context = std::make_shared<BenchContext>(configuration);
  auto downloader = norv::downloader::Downloader::create(
      {.backends = {0}, .jobFolder = (s.scratch / "data/jobs").string()}, true);
  auto group = std::make_shared<capsule_download_group>(downloader, context);
  updates::Depot_DownloadContext depot;
  depot.set_build_id("101");
  depot.set_depot_name("D1");
  depot.set_url(s.server->https_url("/depots/D1"));
  // The mac and size describe the unpacked new capsule, so both variants must end in the same
  // bytes.
  depot.set_mac(s.new_mac);
  depot.set_size(s.new_capsule.size());
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (differential) {
      // Made anew in each iteration because the group takes ownership of it and its stream.
      // Opening the old capsule therefore counts towards our time.
      auto cached = std::make_unique<cached_depot>();
      cached->stream = std::make_unique<std::ifstream>(s.scratch / "old", std::ios::binary);
      cached->depot.set_mac(s.old_mac);
      group->download_differential_depot_async(depot, std::move(cached));
    } else {
      group->download_compressed_depot_async(depot, 1);
    }
    group->start_capsule_download();
    // Blocks until the context hears of the depot or of an error, so the measured time spans the
    // whole job and one iteration ends before the next begins.
    const bool ok = context->wait();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("the depot was not handed over");
  }
  // Counts unpacked capsule bytes, so the delta variant's rate is not its network rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.new_capsule.size()));
  const double anchor = differential ? s.delta_anchor : s.xz_anchor;
  state.counters["anchor_ms"] = anchor * 1e3;
  // For example, a best of 2.4 s against an anchor of 2.0 s gives 1.2.
  state.counters["ratio"] = best / anchor;
}

void BM_XzDepotJob(benchmark::State& state) { RunDepotJob(state, false); }
// Wall time is needed because this thread mostly sleeps in wait, and its CPU time would miss work
// done on other threads.
BENCHMARK(BM_XzDepotJob)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_DifferentialDepotJob(benchmark::State& state) { RunDepotJob(state, true); }
BENCHMARK(BM_DifferentialDepotJob)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
