/*
 * Runs the due-time parser over a table of accepted and refused texts, checking the flag, the
 * value and the error text together.
 */
#include "pipeline/core/due_timestamp.h"

#include <gtest/gtest.h>

namespace norv::pipeline {
namespace {

TEST(DueTimestamp, ParsesOnlyWholeSignedDecimalText) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
  };
  // The two longest accepted rows are the limits of the signed 64-bit range; 9223372036854775808
  // is one past the top and must fail, not wrap.
  const Case cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"\t\n-17", true, -17},
      {"+5", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"", false, 0},
      {"   ", false, 0},
      {"abc", false, 0},
      {"12x", false, 0},
      {"42 ", false, 0},
      {"+-3", false, 0},
      {"9223372036854775808", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_due_timestamp(c.text);
    EXPECT_EQ(parsed.ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(parsed.seconds, c.seconds) << '"' << c.text << '"';
    // An error text must be there exactly when parsing failed.
    EXPECT_EQ(parsed.error.empty(), c.ok) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace norv::pipeline
