/*
 * Builds depot folder paths from server-supplied names and decides whether a folder lies below the
 * depots root. Building a path looks at the text of the names alone, while the containment test
 * resolves both sides on the disk and answers false when that fails.
 */
#include "pipeline/core/depot_folders.h"

#include <algorithm>
#include <system_error>

namespace norv::pipeline {

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

std::filesystem::path depots_root(const std::filesystem::path& data_folder) { return data_folder / "depots"; }

std::optional<std::filesystem::path> depot_folder(const std::filesystem::path& data_folder,
                                                  const std::string& build_id,
                                                  const std::string& depot_name) {
  // Checked before joining, because operator/ lets an absolute name replace the whole path and
  // ".." would climb out.
  if (!is_single_path_component(build_id) || !is_single_path_component(depot_name)) return std::nullopt;
  return depots_root(data_folder) / build_id / depot_name;
}

bool lies_inside_depots(const std::filesystem::path& data_folder, const std::filesystem::path& folder) {
  std::error_code error;
  const auto root = std::filesystem::weakly_canonical(depots_root(data_folder), error);
  if (error) return false;
  const auto candidate = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  // Compare component by component: "depots2" is not inside "depots".
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  // With root /d/depots, the candidate /d/depots/7/A still has "7" left, so it is inside;
  // /d/depots/ leaves just an empty component and is not.
  for (; c != candidate.end(); ++c)
    if (!c->empty()) return true;
  return false;
}

}  // namespace norv::pipeline
