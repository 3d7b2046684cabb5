// The installation record file: the input is written as installation.json and loaded.
//
// A load never throws for a file it can read. It leaves the file as it was; a damaged file gives
// the empty record and its bytes kept as installation.json.damaged, and nothing else is written.
// A record that loads is saved and loaded again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz_check.h"
#include "installer/installation_file.h"
#include "scratch_root.h"

namespace {

namespace fs = std::filesystem;
using norv::protocol::installer::Installation;

std::unique_ptr<fuzz_support::ScratchRoot> root;
fs::path folder;
fs::path file;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("installation");
  folder = root->path() / "record";
  file = folder / "installation.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fs::remove_all(folder);
  fs::create_directories(folder);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }

  Installation loaded;
  try {
    loaded = norv::installer::load_installation(file.string());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "threw: %s\n", error.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(Read(file) == text);
  const fs::path damaged = norv::installer::damaged_installation_path(file.string());
  if (fs::exists(damaged)) {
    FUZZ_CHECK(Read(damaged) == text);
    FUZZ_CHECK(loaded.ByteSizeLong() == 0);
    FUZZ_CHECK(Entries() == 2);
    return 0;
  }
  FUZZ_CHECK(Entries() == 1);

  norv::installer::save_installation(loaded, file.string());
  const Installation again = norv::installer::load_installation(file.string());
  FUZZ_CHECK(!fs::exists(damaged));
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(again, loaded));
  return 0;
}
