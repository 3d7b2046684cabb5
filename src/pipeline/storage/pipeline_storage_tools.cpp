/*
 * Turns dotted version texts into lists of numbers and orders versions by those lists. An
 * unreadable text becomes an empty list instead of an exception, and the comparison builds on
 * that: an empty list ranks below every non-empty one.
 */
#include "pipeline/storage/pipeline_storage_tools.h"

#include <algorithm>
#include <exception>

#include "logging/log.h"

namespace norv::pipeline::storage_tools {

std::vector<std::int32_t> version_to_integers(const std::string& version) {
  if (version.empty()) {
    NORV_LOG_WARN("An empty version string has been provided");
    return {};
  }
  std::vector<std::int32_t> numbers;
  try {
    std::string::size_type start = 0;
    while (true) {
      const auto point = version.find('.', start);
      const std::string piece =
          version.substr(start, point == std::string::npos ? std::string::npos : point - start);
      numbers.push_back(std::stoi(piece, nullptr, 10));  // throws for no digit or out of range
      if (point == std::string::npos) break;
      // In "1.2." the last point is at 3, so start becomes 4, the text's length; substr then gives
      // an empty piece and stoi throws.
      start = point + 1;
    }
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("An exception has been occurred while parsing version string \"%s\": %s", version.c_str(),
                   error.what());
    // Numbers already read are dropped: "1.x" gives an empty list, not {1}.
    return {};
  }
  return numbers;
}

bool is_version_newer(const std::string& a, const std::string& b) {
  const auto left = version_to_integers(a);
  const auto right = version_to_integers(b);
  const auto common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i)
    if (left[i] != right[i]) return left[i] > right[i];
  return left.size() > right.size();
}

}  // namespace norv::pipeline::storage_tools
