// Feature-flag files: the list file's lines and the cached JSON list.
//
// Each line short enough for a regular-expression engine is also matched against the documented
// line pattern, and the one-pass scanner must agree with it on whether the line sets a flag,
// which name and which value. Applying the whole input as a list file leaves every name it sets
// at its last line's value; loading it as the JSON list switches on every string of its
// "featureFlags" array, unless it nests deeper than 64 levels.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/feature_flags/features.h"
#include "config/feature_flags/flag_line.h"
#include "config/feature_flags/loaders.h"
#include "fuzz_check.h"
#include "standins/bounded_json.h"

namespace {

namespace flags = norv::util::feature_flags;

// Lines up to this length are checked against std::regex, whose backtracking grows with the line.
constexpr std::size_t kRegexLineLimit = 80;

struct CacheFile {
  std::string folder;
  std::string path;
  ~CacheFile() {
    if (folder.empty()) return;
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }
} cache_file;

void CheckListLines(const std::string& input) {
  static const std::regex pattern(flags::line_pattern, std::regex::ECMAScript | std::regex::icase);
  std::map<std::string, bool> last_values;
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    const auto parsed = flags::parse_flag_line(line);
    if (parsed) last_values[parsed->name] = parsed->value;
    if (line.size() > kRegexLineLimit) continue;
    std::smatch match;
    const bool matched = std::regex_match(line, match, pattern);
    FUZZ_CHECK(matched == parsed.has_value());
    if (matched) {
      FUZZ_CHECK(match[1].str() == parsed->name);
      FUZZ_CHECK(flags::list_loader::to_bool(match[2].str()) == parsed->value);
    }
  }
  std::istringstream stream(input);
  flags::list_loader::parse_lines(stream);
  auto& store = flags::features::create_if_absent();
  for (const auto& [name, value] : last_values) FUZZ_CHECK(store.is_enabled(name, !value) == value);
}

void CheckJsonList(const std::string& input) {
  {
    std::ofstream file(cache_file.path, std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  flags::json_loader{}.load(cache_file.path);
  // A list nested deeper than any the system writes is refused whole.
  if (standins::bounded_json::nesting_depth(input) > standins::bounded_json::max_depth) return;
  const auto document = nlohmann::json::parse(input, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return;
  const auto list = document.find("featureFlags");
  if (list == document.end() || !list->is_array()) return;
  auto& store = flags::features::create_if_absent();
  for (const auto& name : *list)
    if (name.is_string()) FUZZ_CHECK(store.is_enabled(name.get<std::string>(), false));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz-flags-XXXXXX");
  if (!mkdtemp(folder.data())) std::abort();
  cache_file.folder = folder;
  cache_file.path = folder + "/features_cache.json";
  flags::features::create_if_absent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckListLines(input);
  CheckJsonList(input);
  return 0;
}
