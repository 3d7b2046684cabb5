#include "foundation/version/version.h"

#include <stdexcept>
#include <string>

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

}  // namespace
