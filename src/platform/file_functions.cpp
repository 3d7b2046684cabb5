/*
 * Thin wrappers that turn path text into the program's own filesystem types and fold failures into
 * plain values: empty text, an empty list or -1. The extension search is the exception, since
 * errors met during its walk reach the caller.
 */
#include "platform/file_functions.h"

#include "foundation/filesystem/directory_iterator.h"
#include "foundation/filesystem/operations.h"
#include "standins/faults.h"

namespace norv::util::platform {

std::string read_file_content(const std::string& path) {
  return norv::filesystem::read_file(norv::filesystem::path(path)).value_or(std::string());
}

std::vector<std::string> get_files_by_extension(const std::string& root, const std::string& extension) {
  namespace fs = norv::filesystem;
  std::vector<std::string> found;
  const fs::path top(root);
  if (!fs::exists(top)) return found;
  const auto matches = [&](const fs::path& p) {
    // The comparison includes the dot, so "json" does not match a file named a.json.
    return extension.empty() || p.extension() == fs::path(extension);
  };
  // This check precedes the walk so that a link to a folder is reported as one entry instead of
  // being entered.
  if (fs::is_regular_file(top) || fs::is_symlink(top)) {
    if (matches(top)) found.push_back(root);
    return found;
  }
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const fs::path p = entry.path();
    if (matches(p)) found.push_back(p.string());
  }
  return found;
}

std::int64_t available_disk_space(const std::string& path) {
  // A test's figure, or a failed query when the fault gives none.
  if (const auto fault = standins::faults::hit(standins::faults::fs_free_space, path))
    return fault->value.value_or(-1);
  std::error_code ignored;
  // The error code can be dropped because a failed query shows in the value itself, which the cast
  // turns into -1.
  return static_cast<std::int64_t>(norv::filesystem::available_space(norv::filesystem::path(path), ignored));
}

bool is_path_writable(const std::string& path) { return norv::filesystem::is_writable(path); }

}  // namespace norv::util::platform
