#include "updates/contained_path.h"

#include <filesystem>
#include <system_error>

#include "foundation/filesystem/operations.h"

namespace norv::resource_access {

std::optional<norv::filesystem::path> contained_path(const norv::filesystem::path& folder,
                                                     const norv::filesystem::path& relative) {
  std::error_code ec;
  const norv::filesystem::path root = norv::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  norv::filesystem::path target;
  try {
    target = norv::filesystem::weakly_canonical(folder / relative);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Element by element, so that "/depots/d10" never counts as inside "/depots/d1".
  const std::filesystem::path& base = root.native();
  const std::filesystem::path& full = target.native();
  auto inside = full.begin();
  for (auto element = base.begin(); element != base.end(); ++element, ++inside) {
    if (inside == full.end() || *inside != *element) return std::nullopt;
  }
  if (inside == full.end()) return std::nullopt;  // the folder itself is not a file in it
  return target;
}

}  // namespace norv::resource_access
