#include "plugin_installer/plugin_version.h"

#include <algorithm>

namespace {

// At most nine digits: every part fits an unsigned long, and no version needs more.
constexpr std::size_t kMaxPartDigits = 9;

}  // namespace

std::wstring FirstThreeParts(const std::wstring& version) {
  const auto first = version.find(L'.');
  if (first == std::wstring::npos) return {};
  const auto second = version.find(L'.', first + 1);
  if (second == std::wstring::npos) return {};
  const auto third = version.find(L'.', second + 1);
  if (third == std::wstring::npos) return {};
  return version.substr(0, third);
}

std::wstring WithoutSecondPartLeadingZeros(const std::wstring& version) {
  const auto first = version.find(L'.');
  if (first == std::wstring::npos) return {};
  const auto second = version.find(L'.', first + 1);
  if (second == std::wstring::npos) return {};
  std::size_t digits = first + 1;
  while (digits + 1 < second && version[digits] == L'0') ++digits;
  return version.substr(0, first + 1) + version.substr(digits);
}

std::optional<VersionNumbers> ThreePartNumbers(std::wstring_view version) {
  VersionNumbers numbers{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < numbers.size(); ++part) {
    const std::size_t dot = version.find(L'.', at);
    if (dot == std::wstring_view::npos && part + 1 < numbers.size())
      return std::nullopt;  // fewer than two dots
    const std::size_t stop = dot == std::wstring_view::npos ? version.size() : dot;
    if (stop == at || stop - at > kMaxPartDigits) return std::nullopt;
    unsigned long value = 0;
    for (std::size_t i = at; i < stop; ++i) {
      // ASCII digits only: other scripts' digits are no part of a version.
      if (version[i] < L'0' || version[i] > L'9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(version[i] - L'0');
    }
    numbers[part] = value;
    at = stop + 1;
  }
  return numbers;
}

std::optional<VersionNumbers> ExactlyThreePartNumbers(std::wstring_view version) {
  // Three parts and no more: ThreePartNumbers would cut a fourth part off, and a version that
  // names a fourth part cannot be compared with installed versions of three.
  if (std::count(version.begin(), version.end(), L'.') != 2) return std::nullopt;
  return ThreePartNumbers(version);
}
