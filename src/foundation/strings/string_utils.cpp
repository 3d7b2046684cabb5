/*
 * Compares, trims, splits and replaces text byte by byte, keeping no state between calls.
 * Comparison without regard to case and lower-casing share one ASCII fold, so they agree on which
 * letters match. The searching functions work on positions found by std::string and treat "not
 * found" as a case of its own.
 */
#include "foundation/strings/string_utils.h"

#include <cstring>

namespace utils::string {
namespace {
// tolower in the classic locale, whatever the process locale is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

std::string ToLower(std::string text) {
  ToLowerInPlace(text);
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  // Empty or all-blank text ends here; substr would throw std::out_of_range if it were given npos
  // as its start.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  // For "  a b  " first is 2 and last is 4, so 3 characters are kept.
  return text.substr(first, last - first + 1);
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool skip_empty) {
  std::vector<std::string> pieces;
  // An empty delimiter would be found at `start` again and again without moving on, so the loop
  // below would not end.
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(delimiter, start);
    if (found == std::string::npos) {
      // The rest is kept only when non-empty, whatever `skip_empty` says: "a,b," leaves start at
      // 4, the size of the text, and gives two pieces.
      if (start < text.size()) pieces.push_back(text.substr(start));
      return pieces;
    }
    if (!skip_empty || found > start) pieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
}

std::string ReplaceFirst(const std::string& text, const char* what, const char* replacement) {
  std::string result = text;
  const auto position = result.find(what);
  if (position != std::string::npos) result.replace(position, std::strlen(what), replacement);
  return result;
}

}  // namespace utils::string
