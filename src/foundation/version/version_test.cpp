#include "foundation/version/version.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>

#include "foundation/version/version_text.h"

#include <gtest/gtest.h>

namespace {

using utils::version::Compare;
using utils::version::Normalize;
using utils::version::Satisfies;

TEST(Version, Normalizes) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2", "1.2.0.0"},   {"01.002", "1.2.0.0"}, {"1.2.3.4-Beta.1+Build.5", "1.2.3.4-beta.1+build.5"},
      {"", "0.0.0.0"},      {"7", "7.0.0.0"},      {"65535.0.0.65535", "65535.0.0.65535"},
      {"1+B", "1.0.0.0+b"}, {"1.", "1.0.0.0"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(Normalize(input), expected) << input;
}

TEST(Version, RefusesBadTextWithItsMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"1..2", "Invalid version format (1..2)"},
      {".1", "Invalid version format (.1)"},
      {"1.2.3.4.5", "Invalid version format (1.2.3.4.5)"},
      {"-beta", "Invalid version format (-beta)"},
      {"1.2-01", "Invalid version format (1.2-01)"},
      {"a.b", "Invalid version format (a.b)"},
      {"70000", "Invalid version format (70000), component outside acceptable range!"},
      {"1.65536", "Invalid version format (65536), component outside acceptable range!"},
  };
  for (const auto& [input, message] : cases) {
    try {
      Normalize(input);
      ADD_FAILURE() << "no exception for " << input;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << input;
    }
  }
  // Beyond 32 bits the number conversion itself refuses, with its own error.
  EXPECT_THROW(Normalize("99999999999"), std::out_of_range);
  EXPECT_THROW(Compare("1..2", "1"), std::invalid_argument);
}

TEST(Version, Compares) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.0", "1.0.0.0", 0},
      {"1.0.0", "1.0.0-alpha", -1},
      {"1.2-A", "1.2-a", 0},
      {"1.2+b1", "1.2+b2", -1},
      {"1.10", "1.9", 1},
      {"2", "1.99.99.99", 1},
      {"1.0-beta", "1.0-alpha", 1},
      {"1.0-alpha", "1.0-alpha.1", -1},
      {"", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Version, SatisfiesTestsTheMaskBits) {
  EXPECT_TRUE(Satisfies("1.0", 6, "1.0"));
  EXPECT_FALSE(Satisfies("0.9", 6, "1.0"));
  EXPECT_TRUE(Satisfies("0.9", 3, "1.0"));
  EXPECT_FALSE(Satisfies("1.1", 3, "1.0"));
  EXPECT_TRUE(Satisfies("1.0.0.0", 2, "1"));
  EXPECT_FALSE(Satisfies("1.0.0.0", 5, "1"));
  EXPECT_TRUE(Satisfies("1.0.0.1", 5, "1"));
}

// The scanner gives what the grammar's regular expression gives, part for part, for every text of
// up to five characters over an alphabet that reaches each of its branches, and for longer texts
// that need more (short texts only: the regular expression itself backtracks on long ones).
TEST(VersionText, MatchesTheGrammarsRegularExpressionPartForPart) {
  const std::regex grammar(
      R"(^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
      std::regex::ECMAScript);
  const std::string alphabet = "01.-+a";
  std::vector<std::string> texts = {""};
  for (std::size_t from = 0, length = 0; length < 5; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i)
      for (const char c : alphabet) texts.push_back(texts[i] + c);
    from = to;
  }
  for (const char* extra : {"1.2.3.4-rc.1+b.7", "1.2.3.4.5", "1.2.3.4-", "12.34.56.78", "1..2.3", "...1",
                            "1.2-01.a", "1.2-0a.10", "1.2--.-", "1.2+0.01", "1.2+a..b", "1.2-a+b+c", "9.-Z",
                            "1-0.00", "1-a_b", "1+\xC3\xA9", "1.2-x y", "1\n"})
    texts.push_back(extra);
  int matched = 0;
  for (const auto& text : texts) {
    std::smatch expected;
    const bool expected_match = std::regex_match(text, expected, grammar);
    const auto got = utils::version::MatchVersionText(text);
    ASSERT_EQ(got.has_value(), expected_match) << "'" << text << "'";
    if (!got) continue;
    ++matched;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got->components[i], expected[i + 1].str()) << text;
    EXPECT_EQ(got->pre_release, expected[5].str()) << text;
    EXPECT_EQ(got->build, expected[6].str()) << text;
  }
  EXPECT_GT(matched, 300);  // both outcomes are well covered
}

// Version texts come from server documents, payload files and peers: a long one ends in time
// linear in its length, with the result the grammar gives (a long valid text stays valid).
TEST(Version, LongTextsEndQuicklyWithTheGrammarsResult) {
  const auto started = std::chrono::steady_clock::now();
  const std::string letters(40000, 'x');
  EXPECT_EQ(Normalize("1.2-" + letters), "1.2.0.0-" + letters);
  EXPECT_EQ(Normalize("1.2+" + std::string(40000, 'B')), "1.2.0.0+" + std::string(40000, 'b'));
  std::string many_identifiers = "1-a";
  for (int i = 0; i < 20000; ++i) many_identifiers += ".a";
  EXPECT_EQ(Normalize(many_identifiers), "1.0.0.0-" + many_identifiers.substr(2));
  EXPECT_EQ(Compare("1.2-" + letters, "1.2-" + letters + "y"), -1);
  EXPECT_TRUE(Satisfies("1.2-" + letters, 2, "1.2-" + letters));

  const std::string digits_then_bang = std::string(260, '1') + "!";
  const std::string refused[] = {
      digits_then_bang,
      "1.2-" + letters + "!",
      "1.2-0" + std::string(40000, '1'),  // a number with a leading zero
      "1.2-" + letters + "..a",
      "1.2+" + letters + "+b",
  };
  for (const auto& text : refused) {
    try {
      Normalize(text);
      ADD_FAILURE() << "no exception for a text of " << text.size() << " bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid version format (" + text + ")");
    }
  }
  EXPECT_THROW(Compare(digits_then_bang, "1"), std::invalid_argument);
  EXPECT_THROW(Satisfies("1", 6, digits_then_bang), std::invalid_argument);
  // Four hundred digits match the grammar; the number conversion then refuses them.
  EXPECT_THROW(Normalize(std::string(400, '1')), std::out_of_range);
  EXPECT_THROW(Satisfies(std::string(400, '1'), 6, "1"), std::out_of_range);

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
