/*
 * Checks how address text is split into scheme, host and path, and when the result counts as
 * valid. Fixed examples pin down accepted and refused texts, generated ones are compared with a
 * regular expression, and the last test bounds the time for very long input. Two kinds of failure
 * are kept apart throughout: text that does not match leaves the parts empty, while text that
 * matches but fails a later check keeps its parts and is only marked invalid.
 */
#include "foundation/uri/uri.h"

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using norv::util::pipeline_uri;
using norv::util::uri;

TEST(Uri, SplitsAValidPipelineAddress) {
  const pipeline_uri address("pipeline://depot_a/data/devices.json");
  EXPECT_TRUE(address.is_valid());
  EXPECT_EQ(address.scheme(), "pipeline");
  EXPECT_EQ(address.depot(), "depot_a");
  EXPECT_EQ(address.host(), "depot_a");
  EXPECT_EQ(address.path(), "data/devices.json");
  EXPECT_EQ(address.to_string(), "pipeline://depot_a/data/devices.json");

  // The path may be empty, but the slash after the host is required, because it marks where the
  // host ends. The next test refuses the same address without it.
  const pipeline_uri empty_path("pipeline://depot_a/");
  EXPECT_TRUE(empty_path.is_valid());
  EXPECT_EQ(empty_path.path(), "");
  EXPECT_EQ(empty_path.to_string(), "pipeline://depot_a/");
}

TEST(Uri, TextThatDoesNotMatchLeavesEveryPartEmpty) {
  // The texts fail at different steps of the match: no slash after the host, a character outside
  // the allowed set in scheme, host or path, an incomplete "://", and no colon at all.
  for (const char* text :
       {"pipeline://depot_a", "pipeline://depot a/x", "pipeline://depot_a/a b", "pipeline://d\xc3\xa9pot/x",
        "pipeline://depot_a/caf\xc3\xa9", " pipeline://d/x", "pipeline:/d/x", ""}) {
    const pipeline_uri address(text);
    EXPECT_FALSE(address.is_valid()) << text;
    EXPECT_EQ(address.scheme(), "") << text;
    EXPECT_EQ(address.host(), "") << text;
    EXPECT_EQ(address.path(), "") << text;
  }
}

// Paths that could lead outside the depot folder once joined to it are invalid; the parts stay.
TEST(Uri, PathsThatLeaveTheDepotAreInvalid) {
  // The second member is the path expected to survive the failed check. The host ends at the first
  // slash after "://", so a doubled slash there leaves a path that starts with "/". Two dots are
  // refused wherever they stand, even inside a name such as "b..c".
  const std::pair<const char*, const char*> cases[] = {
      {"pipeline://depot_a/a/../b", "a/../b"},
      {"pipeline://depot_a/a/b..c", "a/b..c"},
      {"pipeline://depot_a/..", ".."},
      {"pipeline://depot_a//etc/passwd", "/etc/passwd"},
      {"pipeline://depot_a//", "/"},
      {"pipeline://depot_a/data//devices.json", "data//devices.json"},
  };
  for (const auto& [text, path] : cases) {
    const pipeline_uri address(text);
    EXPECT_FALSE(address.is_valid()) << text;
    // The base class refuses these too, since the containment check runs in its constructor and
    // not in the derived one.
    EXPECT_FALSE(uri(text).is_valid()) << text;
    EXPECT_EQ(address.path(), path) << text;
    EXPECT_EQ(address.depot(), "depot_a") << text;
  }
  // Single dots are harmless at the start or end of an element; only two in a row fail.
  EXPECT_TRUE(pipeline_uri("pipeline://depot_a/a/.b/c.").is_valid());
  EXPECT_TRUE(pipeline_uri("pipeline://depot_a/x").is_valid());
}

// The scheme is compared as written, without lowering its case. A mismatch only clears the valid
// flag, so the parts and to_string() still give the original address.
TEST(Uri, OnlyThePipelineSchemeMakesAPipelineAddress) {
  EXPECT_TRUE(uri("PIPELINE://depot_a/x").is_valid());
  const pipeline_uri upper("PIPELINE://depot_a/x");
  EXPECT_FALSE(upper.is_valid());
  EXPECT_EQ(upper.scheme(), "PIPELINE");
  EXPECT_EQ(upper.to_string(), "PIPELINE://depot_a/x");
  EXPECT_TRUE(uri("https://host-1/a_b/c.txt").is_valid());
  EXPECT_FALSE(pipeline_uri("https://host-1/a_b/c.txt").is_valid());
}

// The scanner splits and refuses exactly as the grammar's regular expression does, over generated
// texts around its separators (short ones only: the regular expression itself backtracks).
TEST(Uri, MatchesTheGrammarsRegularExpressionPartForPart) {
  const std::regex grammar(R"(([a-zA-Z0-9_-]+):\/\/([a-zA-Z0-9_-]+)\/([a-zA-Z0-9_\/.-]*))",
                           std::regex::ECMAScript);
  // Separators appear both whole and in fragments, so random joins also produce near misses. The
  // last piece is a two-byte UTF-8 character, which no part may contain.
  const std::vector<std::string> pieces = {"a",   "Z9", "_",  "-", ":", "/",       "//",
                                           "://", ".",  "..", " ", "+", "\xC3\xA9"};
  // The fixed seed repeats the same generator sequence in each run, so a failure can be
  // reproduced.
  std::mt19937 generator(20240501);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), count(0, 7);
  int matched = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string text;
    for (std::size_t n = count(generator); n > 0; --n) text += pieces[piece(generator)];
    if (round % 2 == 0) text = "s://h/" + text;  // half of them start like an address
    if (round % 4 == 1) text.insert(text.size() / 2, "://");
    std::smatch expected;
    const bool expected_match = std::regex_match(text, expected, grammar);
    const uri address(text);
    EXPECT_EQ(address.scheme(), expected_match ? expected[1].str() : "") << text;
    EXPECT_EQ(address.host(), expected_match ? expected[2].str() : "") << text;
    EXPECT_EQ(address.path(), expected_match ? expected[3].str() : "") << text;
    if (!expected_match) {
      EXPECT_FALSE(address.is_valid()) << text;
    }
    matched += expected_match;
  }
  // Without this floor the loop could pass by comparing little more than empty parts with empty
  // parts.
  EXPECT_GT(matched, 1000);  // both outcomes are well covered
}

// Addresses come from request text: a long one ends in time linear in its length, with the
// result the grammar gives.
TEST(Uri, LongTextsEndQuicklyWithTheGrammarsResult) {
  const auto started = std::chrono::steady_clock::now();
  const std::string letters(40000, 'a');

  const pipeline_uri long_path("pipeline://d/" + letters);
  EXPECT_TRUE(long_path.is_valid());
  EXPECT_EQ(long_path.path(), letters);
  const uri long_host("s://" + letters + "/x");
  EXPECT_TRUE(long_host.is_valid());
  EXPECT_EQ(long_host.host(), letters);
  const uri long_scheme(letters + "://h/");
  EXPECT_TRUE(long_scheme.is_valid());
  EXPECT_EQ(long_scheme.scheme(), letters);

  // Each text is refused only after a long run has been scanned, which is where a backtracking
  // matcher would become slow.
  for (const std::string& text :
       {"pipeline://d/" + letters + " ", letters + ":/", "s://" + letters, letters + "://h" + letters}) {
    const uri address(text);
    EXPECT_FALSE(address.is_valid());
    EXPECT_EQ(address.scheme() + address.host() + address.path(), "");
  }
  const pipeline_uri slashes("pipeline://d/" + std::string(40000, '/'));
  EXPECT_FALSE(slashes.is_valid());  // matched, but absolute
  EXPECT_EQ(slashes.path(), std::string(40000, '/'));

  // For 40000 characters, quadratic work would mean about 1.6 billion steps, while a linear scan
  // stays far below the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
