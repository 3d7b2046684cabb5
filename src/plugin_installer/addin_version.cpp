/*
 * Cuts and parses dotted version texts by searching for the dots from left to right. The two text
 * functions return an empty string when too few dots are found, while the numeric one returns no
 * value and also checks the digits.
 */
#include "plugin_installer/addin_version.h"

#include <cwctype>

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
  // For "2.00.52" this moves from index 2 to 3 and stops before the dot at 4, keeping one zero.
  std::size_t digits = first + 1;
  while (digits + 1 < second && version[digits] == L'0') ++digits;
  return version.substr(0, first + 1) + version.substr(digits);
}

std::optional<std::array<unsigned long, 3>> ThreePartNumbers(const std::wstring& version) {
  std::array<unsigned long, 3> numbers{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < numbers.size(); ++part) {
    const std::size_t dot = version.find(L'.', at);
    if (dot == std::wstring::npos && part + 1 < numbers.size()) return std::nullopt;  // fewer than two dots
    const std::size_t stop = dot == std::wstring::npos ? version.size() : dot;
    // Nine digits give at most 999999999, which fits a 32-bit unsigned long.
    if (stop == at || stop - at > 9) return std::nullopt;  // empty, or too long for a version part
    unsigned long value = 0;
    for (std::size_t i = at; i < stop; ++i) {
      if (!std::iswdigit(static_cast<wint_t>(version[i]))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(version[i] - L'0');
    }
    numbers[part] = value;
    at = stop + 1;
  }
  return numbers;
}
