// Versions as lists of numbers and the "newer" comparison built on them.

#include "pipeline/storage/pipeline_storage_tools.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace norv::pipeline::storage_tools {
namespace {

TEST(VersionToIntegers, ReadsDottedNumbersOrNothing) {
  struct {
    std::string text;
    std::vector<std::int32_t> numbers;
  } const cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"10", {10}},
      {"1..2", {}},
      {"1.2.", {}},
      {"", {}},
      {" 4.-5.+6", {4, -5, 6}},  // blanks and signs as the standard conversion reads them
      {"3.1rc2", {3, 1}},        // reading stops at the first non-digit
      {"1.x", {}},
      {"2147483647.1", {2147483647, 1}},
      {"2147483648", {}},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    // Names the failing text, since all cases share one EXPECT line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(version_to_integers(c.text), c.numbers);
  }
}

// Both calls return an empty list, so only the level and text of the log record tell the two
// failures apart.
TEST(VersionToIntegers, LogsEmptyTextAndConversionErrors) {
  testing_support::LogCapture log;
  version_to_integers("");
  version_to_integers("1..2");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "An empty version string has been provided"));
  // The closing "stoi" is the exception's own text as the GNU standard library words it; another
  // library may word it differently.
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "An exception has been occurred while parsing version string \"1..2\": stoi"));
}

// "1.10" beats "1.9" because 10 > 9 as numbers, where comparing the texts would say the opposite.
// "1.2.0" beats "1.2" on length alone, although its extra number is zero.
TEST(IsVersionNewer, ComparesNumberByNumberAndTheLongerListWins) {
  struct {
    std::string a, b;
    bool newer;
  } const cases[] = {
      {"1.10", "1.9", true},  {"1.9", "1.10", false},    {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", true}, {"2.3.4", "2.3.4", false}, {"2.3.4", "2.3.3", true},
      {"x", "1.0", false},    {"1.0", "x", true},        {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_version_newer(c.a, c.b), c.newer) << c.a << " over " << c.b;
}

}  // namespace
}  // namespace norv::pipeline::storage_tools
