// The ZIP writer and reader on 40 MiB of log text, against the zip and unzip programs on the same
// data in the same run. Counters: "ratio" is our time over the program's (goal: about 1 or less;
// the programs also pay for process start and file I/O), "size_ratio" our archive size over
// zip -6's, and bytes_per_second the throughput on the uncompressed text.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/zip/zip_reader.h"
#include "logging/zip/zip_writer.h"

namespace {

constexpr std::size_t kTextSize = 40u << 20;

const std::string& LogText() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kTextSize + 256);
    for (unsigned i = 0; t.size() < kTextSize; ++i) {
      t += "[2024-05-01] [13:45:" + std::to_string(10 + i % 50) + "." + std::to_string(100 + i % 900) +
           "] [ControllerImplLogger:" + std::to_string(4242 + i % 7) +
           "] [info] [pipeline.cpp:" + std::to_string(100 + i % 400) + "] [" + std::to_string(i % 13) +
           " ms] depot " + std::to_string(i * 2654435761u % 100000) + " verified, " + std::to_string(i % 97) +
           " chunks left\r\n";
    }
    t.resize(kTextSize);
    return t;
  }();
  return text;
}

// A scratch folder with the text as a file and the archive zip -6 makes of it.
struct Scratch {
  std::filesystem::path folder;
  std::filesystem::path text_file, program_archive;
  double zip_seconds = 0, unzip_seconds = 0;

  Scratch() {
    char name[] = "/tmp/nr-zipbench-XXXXXX";
    folder = mkdtemp(name);
    text_file = folder / "app.log";
    program_archive = folder / "program.zip";
    std::ofstream(text_file, std::ios::binary) << LogText();
    zip_seconds =
        MedianTime("cd '" + folder.string() + "' && rm -f program.zip && zip -q -6 program.zip app.log");
    unzip_seconds = MedianTime("unzip -p '" + program_archive.string() + "' app.log > /dev/null");
  }
  ~Scratch() { std::filesystem::remove_all(folder); }

  // The median of three runs: one run of a program is at the mercy of whatever else the machine does.
  static double MedianTime(const std::string& command) {
    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[1];
  }
};

Scratch& Programs() {
  static Scratch scratch;
  return scratch;
}

std::string WriteArchive() {
  norv::zip::ZipWriter writer;
  (void)writer.AddFile("app.log", LogText());
  return std::move(writer.Finalize()).Value();
}

void BM_ZipWrite(benchmark::State& state) {
  std::size_t archive_size = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    archive_size = WriteArchive().size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextSize));
  state.counters["ratio"] = seconds / static_cast<double>(state.iterations()) / Programs().zip_seconds;
  state.counters["size_ratio"] = static_cast<double>(archive_size) /
                                 static_cast<double>(std::filesystem::file_size(Programs().program_archive));
}

void BM_ZipRead(benchmark::State& state) {
  const std::string archive = WriteArchive();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    norv::zip::ZipReader reader(archive);
    benchmark::DoNotOptimize(reader.ExtractFile("app.log").Value().size());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextSize));
  state.counters["ratio"] = seconds / static_cast<double>(state.iterations()) / Programs().unzip_seconds;
}

}  // namespace

BENCHMARK(BM_ZipWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZipRead)->Unit(benchmark::kMillisecond)->Iterations(5);
