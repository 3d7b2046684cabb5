/*
 * Turns one line of text into a flag name and a boolean, or nothing if any part fails. The line is
 * cut at its first equals sign; the left part is checked as a name, the right part is looked up
 * among eight words. The work is done on views into the caller's line, and only an accepted name
 * is copied.
 */
#include "config/feature_flags/flag_line.h"

#include <algorithm>
#include <array>

namespace norv::util::feature_flags {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Blank is the only white space allowed inside a name: "a b" passes, a tab between the letters
// does not.
bool is_inner_name_char(char c) { return is_letter_or_digit(c) || c == ' ' || c == '.' || c == '_'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered, so word must already be lower case, as the table in value_of is.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(),
                                                  [](char a, char b) { return ascii_lower(a) == b; });
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

bool is_name(std::string_view name) {
  // The size test comes first: front and back need a non-empty view, and the inner range needs two
  // characters.
  return name.size() >= 2 && is_letter_or_digit(name.front()) && is_letter_or_digit(name.back()) &&
         std::all_of(name.begin() + 1, name.end() - 1, is_inner_name_char);
}

std::optional<bool> value_of(std::string_view word) {
  struct known_word {
    std::string_view text;
    bool value;
  };
  static constexpr std::array<known_word, 8> words{{{"0", false},
                                                    {"1", true},
                                                    {"false", false},
                                                    {"true", true},
                                                    {"off", false},
                                                    {"on", true},
                                                    {"yes", true},
                                                    {"no", false}}};
  for (const auto& known : words)
    if (equals_ignoring_case(word, known.text)) return known.value;
  return std::nullopt;
}

}  // namespace

std::optional<flag_line> parse_flag_line(std::string_view line) {
  // The name cannot hold "=", so the first one ends it; white space before it belongs to the
  // separator, since the name must end with a letter or digit.
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_end(line.substr(0, equals));
  // The start is not trimmed, so " ab = 1" fails here on its leading blank.
  if (!is_name(name)) return std::nullopt;
  // For "ab == 1" the rest is "= 1", which matches no word, so the line is rejected.
  const auto value = value_of(trim_end(trim_start(line.substr(equals + 1))));
  if (!value) return std::nullopt;
  return flag_line{std::string(name), *value};
}

}  // namespace norv::util::feature_flags
