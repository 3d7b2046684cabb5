// The update pipeline's state files: the first byte picks the file (pipeline.json, current.json,
// next.json, periodic_check.json, keys.json, groups.json), the rest is its text. A fresh storage
// then loads its data folder and answers the queries that read the files again.
//
// Whatever the text, loading and the queries never throw (a missing or invalid file reads as its
// defaults), reading never changes the file, and the channel always names an allowed host.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "scratch_root.h"

namespace {

namespace fs = std::filesystem;
namespace updates = norv::protocol::updates;

constexpr const char* kHost = "https://pipeline.example.com";
constexpr const char* kFiles[] = {"pipeline.json",       "current.json", "next.json",
                                  "periodic_check.json", "keys.json",    "groups.json"};

std::unique_ptr<fuzz_support::ScratchRoot> root;
fs::path data_folder;
std::shared_ptr<const norv::pipeline::pipeline_configuration> configuration;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("pipeline-state");
  data_folder = root->path() / "ProgramData/pipeline";
  configuration = std::make_shared<const norv::pipeline::pipeline_configuration>(
      data_folder.string(), "corvidaplus", kHost, "public", "", std::vector<std::string>{}, "10.0.17763", "",
      "", norv::pipeline::canary_settings{},
      std::vector<std::string>{kHost, "https://pipeline-std.example.com"}, norv::pipeline::pipeline_flags{},
      std::map<std::string, bool>{}, std::weak_ptr<norv::pipeline::ireporting_handler>{},
      std::shared_ptr<norv::downloader::Downloader>{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path file = data_folder / kFiles[data[0] % std::size(kFiles)];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  fs::remove_all(data_folder);
  fs::create_directories(data_folder);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }

  try {
    norv::pipeline::pipeline_file_storage storage(configuration);
    storage.prepare();
    const updates::Channel channel = storage.get_channel_configuration();
    FUZZ_CHECK(!channel.name().empty());
    FUZZ_CHECK(channel.pipeline_host() == kHost ||
               channel.pipeline_host() == "https://pipeline-std.example.com");
    static_cast<void>(storage.get_periodic_check_configuration());
    static_cast<void>(storage.are_keys_json_missing());
    static_cast<void>(storage.get_depository(updates::Depot::CURRENT));
    static_cast<void>(storage.get_depository(updates::Depot::NEXT));
    static_cast<void>(storage.get_additional_groups());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "threw: %s\n", error.what());
    FUZZ_CHECK(false);  // an invalid file must read as its defaults
  }
  FUZZ_CHECK(Read(file) == text);
  return 0;
}
