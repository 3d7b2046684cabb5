#pragma once
// Test helper: makes deltas with the xdelta3 program in a private scratch folder, and decodes
// them with it, so that our decoder can be compared with the reference one. One instance per
// test; removes its folder when destroyed.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace standins::vcdiff::testing {

// A source, the target made from it, and the delta xdelta3 made between them.
struct Sample {
  std::vector<std::uint8_t> old_bytes, new_bytes, delta;
};

class XdeltaScratch {
 public:
  XdeltaScratch() {
    char name[] = "/tmp/nr-vcdiff-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    folder_ = name;
  }
  ~XdeltaScratch() { std::filesystem::remove_all(folder_); }
  XdeltaScratch(const XdeltaScratch&) = delete;
  XdeltaScratch& operator=(const XdeltaScratch&) = delete;

  // `xdelta3 -e <options> -s old new`; returns false when the program refuses.
  bool encode(const std::vector<std::uint8_t>& old_bytes, const std::vector<std::uint8_t>& new_bytes,
              const std::string& options, std::vector<std::uint8_t>& delta) {
    write(folder_ / "old", old_bytes);
    write(folder_ / "new", new_bytes);
    if (!run("xdelta3 -q -f -e " + options + " -s " + path("old") + " " + path("new") + " " + path("delta")))
      return false;
    delta = read(folder_ / "delta");
    return true;
  }

  // `xdelta3 -d -s old delta` on the files of the last encode (or on `delta` when given).
  std::vector<std::uint8_t> reference_decode(const std::vector<std::uint8_t>& delta) {
    write(folder_ / "delta", delta);
    if (!run("xdelta3 -q -f -d -s " + path("old") + " " + path("delta") + " " + path("decoded")))
      throw std::runtime_error("xdelta3 -d failed");
    return read(folder_ / "decoded");
  }

 private:
  std::string path(const char* name) const { return "'" + (folder_ / name).string() + "'"; }

  static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

  static void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static std::vector<std::uint8_t> read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path folder_;
};

}  // namespace standins::vcdiff::testing
