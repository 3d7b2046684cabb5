#include "config/feature_flags/flag_line.h"

#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config/feature_flags/loaders.h"

namespace norv::util::feature_flags {
namespace {

// What the documented pattern says of a line (short lines only: the regex engine backtracks).
std::optional<flag_line> by_pattern(const std::string& line) {
  static const std::regex pattern(line_pattern, std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return std::nullopt;
  return flag_line{match[1].str(), list_loader::to_bool(match[2].str())};
}

void expect_same_as_pattern(const std::string& line) {
  const auto expected = by_pattern(line);
  const auto scanned = parse_flag_line(line);
  ASSERT_EQ(scanned.has_value(), expected.has_value()) << '"' << line << '"';
  if (!expected) return;
  EXPECT_EQ(scanned->name, expected->name) << '"' << line << '"';
  EXPECT_EQ(scanned->value, expected->value) << '"' << line << '"';
}

TEST(FlagLine, AgreesWithThePatternOnChosenLines) {
  // clang-format off
  const char* lines[] = {
      "ab=1",      "ab = TRUE", "AB\t=\toff\r", "a b = yes", "a.b_c = No",   "a  =  on  ",
      "a\tb = 1",  "a = 1",     "ab. = 1",      "_ab = 1",   " ab = 1",      "ab = 1 2",
      "ab == 1",   "ab = =1",   "ab = 1 # x",   "ab =",      "= 1",          "ab 1",
      "ab = 2",    "ab = tru",  "ab = truee",   "ab-c = 1",  "ab = \v1\f",   "ab\v= 1",
      "ab\n= 1",   "0 9 = 0",   "x1 .y = on",   "",          "ab = \xC2\xA0\x31",
      "\xC3\xA9t\xC3\xA9 = 1"};
  // clang-format on

  for (const char* line : lines) expect_same_as_pattern(line);
}

TEST(FlagLine, AgreesWithThePatternOnGeneratedLines) {
  // Short lines over the characters that matter to the grammar, from a fixed seed.
  const std::string alphabet = "aZ9._ -=\t\rtrueonfalsyesnOff01#\xC3";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 5000; ++i) {
    std::string line;
    for (std::size_t n = length(random); n > 0; --n) line.push_back(alphabet[pick(random)]);
    expect_same_as_pattern(line);
    // Lines shaped like flags, so that matches are common too.
    expect_same_as_pattern("n" + line + "1 = " + (i % 2 ? "Yes" : "off"));
    expect_same_as_pattern("ab =" + line);
  }
}

}  // namespace
}  // namespace norv::util::feature_flags
