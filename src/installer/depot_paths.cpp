/*
 * Turns manifest text into a relative path without a root or a ".." element, and compares two
 * paths name by name.
 */
#include "installer/depot_paths.h"

#include <filesystem>

#include "standins/path_text.h"

namespace norv::installer {

std::optional<norv::filesystem::path> depot_relative_path(const std::string& manifest_text) {
  const std::filesystem::path converted = standins::path::from_windows(manifest_text);
  if (converted.empty() || converted.has_root_path()) return std::nullopt;
  for (const auto& element : converted)
    if (element == "..") return std::nullopt;
  return norv::filesystem::path(converted);
}

bool lies_within(const norv::filesystem::path& folder, const norv::filesystem::path& candidate) {
  auto inside = candidate.native().begin();
  // For folder "/a/b", candidate "/a/bc" fails at its last element, where a plain text prefix test
  // would accept it.
  for (const auto& element : folder.native()) {
    if (element.empty()) continue;  // the empty last element of a folder written with a final "/"
    if (inside == candidate.native().end() || *inside != element) return false;
    ++inside;
  }
  return true;
}

}  // namespace norv::installer
