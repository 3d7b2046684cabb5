// The capsule reader: the input is a container file, unpacked as a capsule into a fresh depot
// folder and read as an individual file, with a key storage that holds the content key "k1".
//
// Whatever the bytes, the reader fails only with its documented errors (the capsule exceptions,
// the storage's key_not_found, a file-system error for an entry's folder), never with an error of
// the JSON library or any other; nothing is written outside the depot folder; an unpack that
// succeeds leaves a regular file for every entry without a link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "fuzz_check.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline/storage/storage_errors.h"
#include "scratch_root.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/iceberg_unpacker.h"

namespace {

namespace fs = std::filesystem;
using norv::pipeline::capsule_entry;
using norv::pipeline::iceberg_unpacker;

std::unique_ptr<fuzz_support::ScratchRoot> root;
std::shared_ptr<norv::pipeline::pipeline_file_storage> storage;
fs::path container;
fs::path work;  // holds the depot folder and nothing else

// The documented errors; anything else escapes to the fuzzer as a finding.
template <typename Read>
bool Documented(Read&& read) {
  try {
    read();
    return true;
  } catch (const norv::pipeline::io_exception&) {
  } catch (const norv::pipeline::key_not_found&) {
  } catch (const norv::filesystem::filesystem_error&) {
  }
  return false;
}

void CheckNothingOutside(const fs::path& depot) {
  for (const auto& entry : fs::directory_iterator(work)) FUZZ_CHECK(entry.path() == depot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("capsule");
  const auto data = root->path() / "ProgramData/pipeline";
  storage = std::make_shared<norv::pipeline::pipeline_file_storage>(
      std::make_shared<const norv::pipeline::pipeline_configuration>(
          data.string(), "corvidaplus", "https://pipeline.example.com", "public", "",
          std::vector<std::string>{}, "10.0.17763", "", "", norv::pipeline::canary_settings{},
          std::vector<std::string>{"https://pipeline.example.com"}, norv::pipeline::pipeline_flags{},
          std::map<std::string, bool>{}, std::weak_ptr<norv::pipeline::ireporting_handler>{},
          std::shared_ptr<norv::downloader::Downloader>{}));
  storage->prepare();
  // The key of the known-answer capsules: bytes 0 to 15.
  norv::protocol::updates::AccessGroup group;
  auto& key = *group.add_keys();
  key.set_name("k1");
  key.set_version(1);
  key.set_key("AAECAwQFBgcICQoLDA0ODw==");
  storage->add_keys(group);
  container = root->path() / "container";
  work = root->path() / "work";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(container, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(file.good());
  }
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path depot = work / "depot";

  std::vector<capsule_entry> entries;
  const bool unpacked =
      Documented([&] { entries = iceberg_unpacker(container.string(), storage).unpack(depot.string()); });
  CheckNothingOutside(depot);
  if (unpacked) {
    for (const auto& entry : entries)
      if (entry.link.empty()) FUZZ_CHECK(fs::is_regular_file(depot / entry.name));
  }

  std::ostringstream out;
  Documented([&] {
    iceberg_unpacker reader(container.string(), storage);
    if (reader.is_individual_file()) reader.extract_individual_file(out);
  });
  return 0;
}
