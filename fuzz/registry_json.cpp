// The registry's JSON import (fixtures, the demo and the registry tool read it), in a fresh
// system root for every input.
//
// The input is the document's text. A text the import refuses as malformed (not JSON, nested
// deeper than 64 levels, a value of the wrong form) changes nothing. One it takes leaves each of its
// values readable at its key path and name, holding the type and bytes of one of the document's
// values (names compare without case, so a later one may have replaced it). What the export then
// gives, imported into another fresh registry, exports again unchanged.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "standins/default_machine.h"
#include "standins/registry_json.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/registry.h"

namespace {

namespace registry_json = standins::registry_json;

std::filesystem::path root;

struct RootRemover {
  ~RootRemover() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
} root_remover;

// Drops the registry database; the next registry call makes a fresh one with its seed values.
void FreshRegistry() {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(root / ".system/databases" / (std::string("registry.sqlite") + suffix));
}

nlohmann::json Everything() {
  nlohmann::json all = registry_json::export_json("HKLM");
  all.update(registry_json::export_json("HKU"));
  return all;
}

// The type and bytes stored at a key path and value name, if any.
std::optional<std::pair<win::DWORD, std::string>> Stored(const std::string& key_path, const std::string& name) {
  const auto [hive, sub_key] = registry_json::parse_key_path(key_path);
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(hive, sub_key.c_str(), 0, win::KEY_READ, &key) != 0) return std::nullopt;
  const std::wstring wide_name = standins::utf::to_wide(name).value_or(std::wstring());
  win::DWORD type = 0, size = 0;
  std::optional<std::pair<win::DWORD, std::string>> stored;
  if (win::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, static_cast<win::BYTE*>(nullptr), &size) == 0) {
    std::string bytes(size, '\0');
    if (win::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, reinterpret_cast<win::BYTE*>(bytes.data()),
                              &size) == 0) {
      bytes.resize(size);
      stored.emplace(type, std::move(bytes));
    }
  }
  win::RegCloseKey(key);
  return stored;
}

void CheckImported(const nlohmann::json& document) {
  std::set<std::pair<win::DWORD, std::string>> written;
  for (const auto& [key_path, values] : document.items())
    for (const auto& [name, value] : values.items()) written.insert(registry_json::value_from_json(value));
  for (const auto& [key_path, values] : document.items()) {
    for (const auto& [name, value] : values.items()) {
      const auto stored = Stored(key_path, name);
      FUZZ_CHECK(stored.has_value());
      FUZZ_CHECK(written.count(*stored) == 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz-reg-XXXXXX");
  if (!mkdtemp(folder.data())) std::abort();
  root = folder;
  standins::root::set_for_testing(root);
  standins::root::ensure_layout();
  standins::write_default_machine_json();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FreshRegistry();
  const nlohmann::json before = Everything();
  try {
    registry_json::import_text(text);
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(Everything() == before);
    return 0;
  } catch (const std::runtime_error&) {
    return 0;  // the registry refused one write (a name too long, say); what came before stays
  }
  // Taken: the text is JSON within the nesting bound (the import refuses anything else).
  const auto document = nlohmann::json::parse(text);
  CheckImported(document);

  const nlohmann::json exported = Everything();
  FreshRegistry();
  registry_json::import_json(exported);
  FUZZ_CHECK(Everything() == exported);
  return 0;
}
