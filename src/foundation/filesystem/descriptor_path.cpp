/*
 * Builds "/dev/fd/<n>" names and parses them back; the parser accepts whatever the builder yields
 * for a non-negative descriptor.
 */
#include "foundation/filesystem/descriptor_path.h"

#include <climits>
#include <string>
#include <string_view>

namespace norv::filesystem {
namespace {

constexpr std::string_view kPrefix = "/dev/fd/";

}  // namespace

std::filesystem::path descriptor_path(int fd) { return std::string(kPrefix) + std::to_string(fd); }

std::optional<int> descriptor_named_by(const std::filesystem::path& p) noexcept {
  const std::string_view text = p.native();
  if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  long long value = 0;
  for (const char c : text.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value stays far below the limit of long long: "2147483648" is
    // refused at its last digit.
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace norv::filesystem
