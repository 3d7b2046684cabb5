// The device ownership file: the input is written as CrossSupportedDevices.json and loaded by a
// fresh store, which then answers for the file's own names.
//
// Loading, answering and writing never throw. A store that did not load answers true for every
// name. One that loaded an object gives a stored boolean back as it is and true for anything else;
// after one more answer is set, the file it writes is at most linear in the size of what it read
// (the nesting is bounded, so the indentation is too), and a fresh store reads every answer back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "installer/device_ownership.h"
#include "platform/paths/paths.h"
#include "scratch_root.h"
#include "standins/bounded_json.h"

namespace {

namespace fs = std::filesystem;
using norv::installer::device_ownership_impl;

std::unique_ptr<fuzz_support::ScratchRoot> root;
fs::path file;

std::string Read() {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The answer a store gives for `name` of `document`, the file's members as the input holds them.
bool Expected(const nlohmann::json& document, const std::string& name) {
  if (!document.is_object() || name.empty()) return true;
  const auto found = document.find(name);
  return found == document.end() || !found->is_boolean() || found->get<bool>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("ownership");
  file = norv::paths::cross_supported_devices_path();
  fs::create_directories(file.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  try {
    device_ownership_impl store;
    const bool loaded = store.load_from_disk(false);
    FUZZ_CHECK(Read() == text);  // loading writes nothing
    // The harness's own reading of the text, only to know which names to ask about: the parse
    // without a nesting bound is safe here because nothing below copies or prints the document.
    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!loaded) {
      if (document.is_object())
        for (const auto& member : document.items()) FUZZ_CHECK(store.get_device_owner(member.key()));
      return 0;
    }
    FUZZ_CHECK(!document.is_discarded());
    if (document.is_object())
      for (const auto& member : document.items())
        FUZZ_CHECK(store.get_device_owner(member.key()) == Expected(document, member.key()));
    if (!document.is_object() && !document.is_null()) return 0;  // set_device_owner refuses those

    store.set_device_owner("fuzz-model", false);
    FUZZ_CHECK(store.write_to_disk());
    const std::size_t line_bound = 2 * standins::bounded_json::max_depth + 32;
    FUZZ_CHECK(Read().size() <= line_bound * (text.size() + 8));

    device_ownership_impl reader;
    FUZZ_CHECK(reader.load_from_disk(false));
    FUZZ_CHECK(!reader.get_device_owner("fuzz-model"));
    if (document.is_object())
      for (const auto& member : document.items())
        if (member.key() != "fuzz-model")
          FUZZ_CHECK(reader.get_device_owner(member.key()) == Expected(document, member.key()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "threw: %s\n", error.what());
    FUZZ_CHECK(false);
  }
  return 0;
}
