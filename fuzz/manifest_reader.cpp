// A depot's manifest file, as the installer reads it.
//
// The input is written as the file. The reader keeps the file's text as read; an empty file is
// "empty", anything else "parsed" or "invalid"; an invalid manifest is empty and says why; a
// parsed one, written in the stored form and read again as a file, gives the same manifest.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "protocol/json_forms.h"
#include "protocol/manifest_reader.h"

namespace {

namespace manifest = norv::protocol::manifest;

struct ScratchFile {
  std::string folder;
  std::string path;
  ~ScratchFile() {
    if (folder.empty()) return;
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }
} scratch;

void Write(const std::string& text) {
  std::ofstream file(scratch.path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  FUZZ_CHECK(file.good());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz-manifest-XXXXXX");
  if (!mkdtemp(folder.data())) std::abort();
  scratch.folder = folder;
  scratch.path = folder + "/manifest.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Write(input);
  const auto loaded = manifest::ReadManifestFile(scratch.path);
  FUZZ_CHECK(loaded.text == input);
  switch (loaded.outcome) {
    case manifest::ManifestOutcome::missing:
      FUZZ_CHECK(false);  // the file is there
      break;
    case manifest::ManifestOutcome::empty:
      FUZZ_CHECK(input.empty());
      break;
    case manifest::ManifestOutcome::invalid:
      FUZZ_CHECK(!input.empty() && !loaded.error.empty());
      FUZZ_CHECK(loaded.manifest.ByteSizeLong() == 0);
      break;
    case manifest::ManifestOutcome::parsed: {
      FUZZ_CHECK(!input.empty());
      Write(norv::protocol::json::ToJson(loaded.manifest, norv::protocol::json::Layout::indented));
      const auto again = manifest::ReadManifestFile(scratch.path);
      FUZZ_CHECK(again.outcome == manifest::ManifestOutcome::parsed);
      FUZZ_CHECK(again.manifest.SerializeAsString() == loaded.manifest.SerializeAsString());
      break;
    }
  }
  return 0;
}
