#include "standins/glob_match.h"

namespace standins {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The usual single-backtrack scan: on a mismatch after a "*", the star takes one more character
// of the text and matching resumes after it. Only the last star is ever retried, which is enough
// because any earlier star could only take less.
bool glob_match(std::string_view pattern, std::string_view text, bool fold_case) noexcept {
  const auto same = [fold_case](char a, char b) { return a == b || (fold_case && lower(a) == lower(b)); };
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace standins
