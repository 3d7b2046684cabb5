#pragma once
// Shared pieces of the depot-transport benchmarks: a scratch folder, timing of outside programs,
// the process's peak resident memory, and depot-like content.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

namespace transport_bench {

// The checks log each step at info level; the benchmarks measure the work, not the console.
inline const bool kQuietLogs = [] {
  spdlog::set_level(spdlog::level::off);
  return true;
}();

class Scratch {
 public:
  explicit Scratch(const char* tag) {
    std::string name = std::string("/tmp/nr-") + tag + "-XXXXXX";
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = name;
  }
  ~Scratch() { std::filesystem::remove_all(folder_); }
  std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

 private:
  std::filesystem::path folder_;
};

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Seconds of the best of `runs` runs of a shell command.
inline double best_seconds_of(const std::string& command, int runs = 3) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The peak resident set (VmHWM) starts again from the current resident set.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
inline double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// Bytes that look random, like an encrypted capsule.
inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  bytes.resize(size);
  return bytes;
}

// Text-like content that xz compresses to roughly a quarter, like program files and resources.
inline std::string depot_content(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string words[512];
  for (auto& word : words) {
    const std::size_t length = 2 + rng() % 10;
    for (std::size_t i = 0; i < length; ++i) word.push_back(static_cast<char>('a' + rng() % 26));
  }
  std::string content;
  content.reserve(size + 16);
  while (content.size() < size) {
    content += words[rng() % 512];
    content.push_back(rng() % 8 == 0 ? '\n' : ' ');
    if (rng() % 16 == 0) content.push_back(static_cast<char>(rng()));
  }
  content.resize(size);
  return content;
}

}  // namespace transport_bench
