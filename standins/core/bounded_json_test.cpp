/*
 * Checks the depth-limited JSON parser from three sides: the limit of 64 levels, input the library
 * refuses, and the depth counter itself. Two tables of texts go through `parse`, comparing both
 * the outcome and the reason written to `why`, while the last test calls `nesting_depth` directly.
 */
#include "standins/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace bounded_json = standins::bounded_json;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is a scalar, so the number of braces is the depth: 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(BoundedJson, TakesDocumentsUpToTheDepthLimitAndRefusesDeeperOnes) {
  const struct {
    const char* what;
    std::string text;
    bool taken;
  } cases[] = {
      {"arrays at the limit", nested_arrays(64), true},
      {"arrays one level deeper", nested_arrays(65), false},
      {"objects at the limit", nested_objects(64), true},
      {"objects one level deeper", nested_objects(65), false},
      {"a stack-breaking depth", nested_arrays(200000), false},
      {"brackets inside a string do not nest", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"a scalar", "12", true},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto document = bounded_json::parse(c.text, &why);
    EXPECT_EQ(document.has_value(), c.taken) << c.what;
    if (c.taken) {
      // An accepted document must equal what the library alone makes of the same text, so the
      // depth scan may refuse but not alter.
      EXPECT_EQ(*document, nlohmann::json::parse(c.text)) << c.what;
    } else {
      // The exact text shows that the depth scan refused the document, not the library.
      EXPECT_EQ(why, "nesting deeper than 64 levels") << c.what;
    }
  }
}

TEST(BoundedJson, RefusalsOfTheLibraryComeBackAsTextNotAsExceptions) {
  const struct {
    const char* what;
    std::string text;
    const char* reason;  // part of the library's error text
  } cases[] = {
      {"a number beyond a double", "[1e999]", "number overflow"},
      {"a comment", "{} // note", "syntax error"},
      {"text after the document", "{} {}", "syntax error"},
      {"invalid UTF-8 in a string", "[\"\xC0\xAF\"]", "ill-formed UTF-8"},
      {"unterminated", "{\"a\":", "syntax error"},
      {"empty", "", "syntax error"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(bounded_json::parse(c.text, &why).has_value()) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    // Without a `why` the pointer is null, and the error branch must skip writing the reason.
    EXPECT_FALSE(bounded_json::parse(c.text).has_value()) << c.what << " (no reason asked)";
  }
}

TEST(BoundedJson, NestingDepthCountsOnlyBracketsOutsideStrings) {
  EXPECT_EQ(bounded_json::nesting_depth("1"), 0u);
  // The outer object is level 1, the array 2, the object in it 3 and its empty array 4; the later
  // {} only reaches 2.
  EXPECT_EQ(bounded_json::nesting_depth(R"({"a":[1,{"b":[]}],"c":{}})"), 4u);
  // The two backslashes are one escaped backslash, so the quote after them does close the string.
  // Only the outer bracket and the [[ pair count, which gives 3.
  EXPECT_EQ(bounded_json::nesting_depth(R"(["]]]", "\\", [[ "[" ]]])"), 3u);
  // The scan gives up at the first level past the limit, so 1000 levels are reported as 65.
  EXPECT_EQ(bounded_json::nesting_depth(nested_arrays(1000)), bounded_json::max_depth + 1);
}

}  // namespace
