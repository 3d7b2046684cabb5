#include "foundation/version/version_text.h"

namespace utils::version {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A build identifier: [0-9a-zA-Z-]+.
bool IsBuildIdentifier(std::string_view identifier) {
  if (identifier.empty()) return false;
  for (const char c : identifier)
    if (!IsIdentifierChar(c)) return false;
  return true;
}

// A pre-release identifier: 0 | [1-9]\d* | \d*[a-zA-Z-][0-9a-zA-Z-]*. That is identifier
// characters only, and either some non-digit among them or a number without a leading zero.
bool IsPreReleaseIdentifier(std::string_view identifier) {
  if (!IsBuildIdentifier(identifier)) return false;
  for (const char c : identifier)
    if (!IsDigit(c)) return true;
  return identifier == "0" || identifier.front() != '0';
}

// Whether every "."-separated piece of `text` passes `is_identifier` (an empty text is one
// empty piece).
template <typename Check>
bool IsDotSeparated(std::string_view text, Check is_identifier) {
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!is_identifier(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

// Why one pass gives the grammar's own parts: the numeric head can hold only digits and dots, and
// both suffixes start with a character that it cannot hold ("-" or "+"), so the head is the
// longest run of digits and dots, and the greedy digit groups take its digit runs in turn (a head
// with more than three dots cannot be matched at all). Neither suffix can hold "+", so the
// pre-release runs up to the first "+" and the build is everything after it; each must consist
// wholly of identifiers.
std::optional<VersionTextParts> MatchVersionText(std::string_view text) {
  VersionTextParts parts;
  std::size_t position = 0;
  for (std::size_t group = 0; group < parts.components.size(); ++group) {
    const std::size_t start = position;
    while (position < text.size() && IsDigit(text[position])) ++position;
    parts.components[group] = text.substr(start, position - start);
    if (group + 1 < parts.components.size() && position < text.size() && text[position] == '.') ++position;
  }
  std::string_view rest = text.substr(position);
  if (!rest.empty() && rest.front() == '-') {
    const std::size_t plus = rest.find('+');
    const std::string_view pre_release = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (!IsDotSeparated(pre_release, IsPreReleaseIdentifier)) return std::nullopt;
    parts.pre_release = pre_release;
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
  }
  if (!rest.empty()) {
    if (rest.front() != '+') return std::nullopt;
    const std::string_view build = rest.substr(1);
    if (!IsDotSeparated(build, IsBuildIdentifier)) return std::nullopt;
    parts.build = build;
  }
  return parts;
}

}  // namespace utils::version
