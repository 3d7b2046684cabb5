/*
 * Pins down the edge cases of the string helpers with literal inputs and results. The cases centre
 * on what must stay untouched: bytes outside ASCII, whitespace other than blanks, and text without
 * a match. Splitting is driven by a table, so a new case is one more row.
 */
#include "foundation/strings/string_utils.h"

#include <gtest/gtest.h>

namespace {

using namespace utils::string;
using Pieces = std::vector<std::string>;

TEST(StringUtils, CaseInsensitiveEqualityFoldsAsciiOnly) {
  EXPECT_TRUE(IEquals("ABC", "abc"));
  EXPECT_FALSE(IEquals("abc", "abcd"));
  EXPECT_TRUE(IEquals("", ""));
  // The second bytes, 0x89 and 0xA9, lie outside 'A'-'Z' and are compared as they are.
  EXPECT_FALSE(IEquals("\xC3\x89", "\xC3\xA9"));  // É and é are not folded
  EXPECT_EQ(ToLower("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
  std::string in_place = "ABC";
  ToLowerInPlace(in_place);
  EXPECT_EQ(in_place, "abc");
}

TEST(StringUtils, StartsWith) {
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_FALSE(StartsWith("abc", "b"));
}

TEST(StringUtils, TrimRemovesBlanksOnly) {
  EXPECT_EQ(Trim("  a b  "), "a b");
  EXPECT_EQ(Trim("\ta "), "\ta");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  // Only the blank goes; the line end before it stops the trimming.
  EXPECT_EQ(Trim("a\n "), "a\n");
}

TEST(StringUtils, Split) {
  struct Case {
    std::string text, delimiter;
    bool skip_empty;
    Pieces expected;
  };
  // The rows pair the same text with both settings of `skip_empty` where a leading or inner empty
  // piece makes the difference.
  const Case cases[] = {
      {",a", ",", false, {"", "a"}},
      {",a", ",", true, {"a"}},
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"a,b,", ",", false, {"a", "b"}},
      {"", ",", false, {}},
      {"a::b::c", "::", false, {"a", "b", "c"}},
      {"abc", ",", false, {"abc"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(c.text, c.delimiter, c.skip_empty), c.expected) << c.text << " skip=" << c.skip_empty;
}

TEST(StringUtils, ReplaceFirst) {
  EXPECT_EQ(ReplaceFirst("a-b-c", "-", "+"), "a+b-c");
  EXPECT_EQ(ReplaceFirst("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceFirst("abc", "", "<"), "<abc");
  // Replacing the whole text with nothing leaves an empty string.
  EXPECT_EQ(ReplaceFirst("abc", "abc", ""), "");
}

}  // namespace
