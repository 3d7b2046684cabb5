// The payload's version file: the input is written as <data folder>/Plugins/PlugInVersion.ini and
// read as the upgrade reads it, and its bytes are read as an installed version text too.
//
// A read never throws. It gives either nothing or a version of exactly three numbers, the same
// numbers every plug-in's comparison reads from it; an installed version's three numbers come from
// the text before its third dot, and a text with exactly two dots reads the same both ways.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/plugin_version.h"
#include "plugin_installer/qltu_utility.h"
#include "scratch_root.h"
#include "standins/utf.h"

namespace {

std::unique_ptr<fuzz_support::ScratchRoot> root;
std::filesystem::path file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("plugin-version");
  file = std::filesystem::path(plugin_folders::DataFolder()) / "Plugins" / "PlugInVersion.ini";
  // Every folder on the way writable by its owner alone, whatever the umask: the read takes the
  // file only from folders no other account can change.
  std::filesystem::path folder = root->path();
  for (const auto& name : std::filesystem::relative(file.parent_path(), root->path())) {
    folder /= name;
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  const std::wstring version = GetIncomingPluginVersion();
  if (!version.empty()) {
    const auto numbers = ExactlyThreePartNumbers(version);
    FUZZ_CHECK(numbers.has_value());
    FUZZ_CHECK(std::count(version.begin(), version.end(), L'.') == 2);
  }

  const std::wstring text = standins::utf::to_wide(bytes).value_or(L"");
  const auto installed = ThreePartNumbers(text);
  const auto exact = ExactlyThreePartNumbers(text);
  if (exact) FUZZ_CHECK(installed && *installed == *exact);
  if (installed && std::count(text.begin(), text.end(), L'.') == 2) FUZZ_CHECK(exact && *exact == *installed);
  return 0;
}
