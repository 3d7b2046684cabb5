// The resource access of the updates endpoint on large depot data.
//
//   BM_BuildSupportedDevices  200 sub-files, arrays growing to about 50 MB   anchor: python3 json.load
//                             of the same files, the same merge, json.dumps(sort_keys=True,
//                             separators=(',', ':'))  (goal: ratio at most 1.5)
//   BM_DepotFileRead          a 200 MB plain depot file                       anchor: cat  (goal: 1.3)
//
// "ratio" is the best of our runs over the best of the anchor's, both in the same process run;
// both write their result to /dev/null, and the anchor's time includes its process start.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "transport_bench_support.h"
#include "updates/depot_file.h"
#include "updates/npi_data_builder.h"

namespace {

using transport_bench::best_seconds_of;
using transport_bench::Scratch;
using transport_bench::write_file;
using clock_type = std::chrono::steady_clock;

constexpr int kSubFiles = 200;
constexpr std::size_t kDevicesPerSubFile = 1450;  // about 250 KB of JSON each, 50 MB in all
// 200 MiB, or 209,715,200 bytes. As a whole multiple of the 1 MiB block written below, it is
// reached exactly after 200 blocks; with another size the file would run past it and the byte rate
// would be wrong.
constexpr std::size_t kReadSize = 200u << 20;

// One sub-file: a device list that extends the "devices" array, a catalogue object whose members
// merge, and a scalar that each later file overrides.
std::string sub_file(int index, std::mt19937& random) {
  std::string text = "{\"devices\":[";
  for (std::size_t i = 0; i < kDevicesPerSubFile; ++i) {
    // Ranges from 0 to 65534. The value is kept because it goes into both the pid and the picture
    // address of the same device.
    const unsigned pid = random() % 0xffff;
    text.append(i ? "," : "")
        .append("{\"name\":\"Device ")
        .append(std::to_string(index) + "-" + std::to_string(i))
        .append("\",\"pid\":")
        .append(std::to_string(pid))
        .append(",\"thumbnail\":\"pipeline://norvcorvidaplus/pictures/")
        .append(std::to_string(pid))
        .append(".png\",\"modes\":[{\"interfaces\":[{\"derivatives\":[{\"name\":\"wireless\",\"usb\":true}]}]}]}");
  }
  // The part name differs per file, so the merged catalogue gains one member from each, 200 in the
  // end. The null exercises the merge's removal rule, and the version left after the last file is
  // 199.
  text.append("],\"catalogue\":{\"part")
      .append(std::to_string(index))
      .append("\":{\"count\":")
      .append(std::to_string(kDevicesPerSubFile))
      .append("},\"obsolete\":null},\"version\":")
      .append(std::to_string(index))
      .append("}");
  return text;
}

// Input shared by the build runs and their anchor. The constructor writes all the files first and
// times the anchor last, since the script reads them from disk.
struct Depot {
  Scratch scratch{"npi-bench"};
  double anchor_seconds = 0;
  std::size_t bytes = 0;

  Depot() {
    std::filesystem::create_directories(scratch / "depot/data/parts");
    // A fixed seed gives the same documents in every run. The one generator is passed on from file
    // to file, so the pids continue instead of repeating.
    std::mt19937 random(121);
    std::string root = "{\"files\":[";
    for (int i = 0; i < kSubFiles; ++i) {
      // This relative name serves twice: below the depot folder on disk and after the host in the
      // root document's address. The two must agree for the files to be found.
      const std::string name = "data/parts/part" + std::to_string(i) + ".json";
      const std::string text = sub_file(i, random);
      bytes += text.size();
      write_file(scratch / ("depot/" + name), text);
      root.append(i ? "," : "").append("\"pipeline://norvcorvidaplus/").append(name).append("\"");
    }
    write_file(scratch / "depot/data/devices.json", root.append("]}"));
    write_file(scratch / "anchor.py", R"(import json, sys
folder = sys.argv[1]
def merge(target, source):
    if isinstance(source, dict):
        if not isinstance(target, dict):
            target = {}
        for name in sorted(source):
            value = source[name]
            if value is None:
                target.pop(name, None)
            else:
                target[name] = merge(target.get(name), value)
        return target
    if isinstance(source, list):
        if not isinstance(target, list):
            target = []
        target.extend(source)
        return target
    return source
with open(folder + '/data/devices.json') as f:
    files = json.load(f)['files']
document = {}
for address in files:
    with open(folder + '/' + address.split('/', 3)[3]) as f:
        document = merge(document, json.load(f))
with open('/dev/null', 'w') as out:
    out.write(json.dumps(document, sort_keys=True, separators=(',', ':')))
)");
    anchor_seconds = best_seconds_of("python3 '" + (scratch / "anchor.py").string() + "' '" +
                                     (scratch / "depot").string() + "'");
  }
};

void BM_BuildSupportedDevices(benchmark::State& state) {
  // Built on the first call and kept until the program ends, so neither writing the files nor
  // timing the anchor falls into the measured loop.
  static Depot depot;
  const norv::util::pipeline_uri root("pipeline://norvcorvidaplus/data/devices.json");
  double best = 1e30;
  std::size_t result_size = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    norv::resource_access::npi_data_builder builder(nullptr, (depot.scratch / "depot").string());
    if (!builder.proto_from_root_json_file(root) || !builder.get_status().ok()) state.SkipWithError("build failed");
    const std::string result = builder.get_result_string();
    // The temporary stream is destroyed at the end of this statement, so its flush and close are
    // still within the time taken on the next line.
    std::ofstream("/dev/null").write(result.data(), static_cast<std::streamsize>(result.size()));
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    result_size = result.size();
  }
  // Counts the sub-files' bytes only, without the small root document.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * depot.bytes));
  state.counters["result_MB"] = static_cast<double>(result_size) / 1e6;
  state.counters["anchor_ms"] = depot.anchor_seconds * 1e3;
  // Best against best: 2.6 s over an anchor of 2.0 s gives 1.3.
  state.counters["ratio"] = best / depot.anchor_seconds;
}
BENCHMARK(BM_BuildSupportedDevices)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DepotFileRead(benchmark::State& state) {
  Scratch scratch("depot-read");
  std::filesystem::create_directories(scratch / "depot/data");
  {
    std::string block(1 << 20, '\0');
    std::mt19937 random(120);
    // The enclosing block closes this stream, so the whole file is written out before cat or the
    // reader opens it.
    std::ofstream out(scratch / "depot/data/big.bin", std::ios::binary);
    for (std::size_t written = 0; written < kReadSize; written += block.size()) {
      // Each block is refilled, keeping the low byte of each random number, so the file doesn't
      // repeat one block.
      for (auto& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string file = (scratch / "depot/data/big.bin").string();
  const double anchor = best_seconds_of("cat '" + file + "' > /dev/null");
  const norv::util::pipeline_uri address("pipeline://norvcorvidaplus/data/big.bin");
  double best = 1e30;
  for (auto _ : state) {
    const auto start = clock_type::now();
    std::ofstream out("/dev/null", std::ios::binary);
    // A new object per round, so opening the file counts as well as reading it, as it does for
    // cat.
    norv::resource_access::depot_file(address, nullptr, (scratch / "depot").string()).read(out);
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
  state.counters["anchor_ms"] = anchor * 1e3;
  state.counters["ratio"] = best / anchor;
}
BENCHMARK(BM_DepotFileRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
