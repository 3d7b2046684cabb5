/*
 * Checks the text helpers behind a log line and the tag filter of the settings. The cases centre
 * on edges: exact lengths at truncation, near misses of the tag form, nested parentheses, and
 * tokens that move a tag from one set to the other. Each settings test builds its own Settings
 * object, so the process-wide one is not touched.
 */
#include "logging/xlog/message_text.h"

#include <string>

#include <gtest/gtest.h>

#include "logging/xlog/safe_format.h"
#include "logging/xlog/settings.h"

namespace xlog {
namespace {

TEST(SafeFormat, FitsUnchanged) {
  char buffer[64];
  EXPECT_EQ(safe_snprintf(buffer, sizeof buffer, "%s=%d", "a", 5), 3);
  EXPECT_STREQ(buffer, "a=5");
}

TEST(SafeFormat, OverlongTextEndsInTheTruncationMark) {
  char buffer[1024];
  const std::string long_text(2000, 'x');
  EXPECT_EQ(safe_snprintf(buffer, sizeof buffer, "%s", long_text.c_str()), 1023);
  // The 13 visible characters of the mark fill positions 1010 to 1022, and the terminating zero
  // takes 1023.
  EXPECT_EQ(std::string(buffer).substr(1023 - 13), " (truncated) ");
  // A format that ends in a line feed keeps its line feed as the last character.
  EXPECT_EQ(safe_snprintf(buffer, sizeof buffer, "%s\n", long_text.c_str()), 1023);
  // The line feed replaces the mark's last blank, so the length does not change.
  EXPECT_EQ(std::string(buffer).substr(1023 - 13), " (truncated)\n");
}

TEST(SafeFormat, FormatterErrorIsMarked) {
  char buffer[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  // A lone surrogate cannot be converted, which makes the formatter fail. Nothing precedes it, so
  // the 19 characters expected are the mark alone.
  const int length = safe_snprintf(buffer, sizeof buffer, "%ls\n", L"\xD800");
#pragma GCC diagnostic pop
  EXPECT_EQ(length, 19);
  EXPECT_EQ(std::string(buffer, 19), " (vsnprintf error)\n");
}

TEST(TagPrefix, RecognisesDashTagDashBlank) {
  const auto prefix = find_tag_prefix("-DB- open failed");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->tag, "DB");
  EXPECT_EQ(prefix->rest, "open failed");
  // In order: empty tag, blank inside the tag, no blank after it, no opening dash, nothing after
  // the closing dash, and a second dash followed by a letter.
  for (const char* text : {"--  x", "-D B- x", "-DB-x", "DB- x", "-DB-", "-D-B- x"})
    EXPECT_FALSE(find_tag_prefix(text)) << text;
}

TEST(ShortFunctionName, CutsParametersReturnTypeAndOwnNamespace) {
  // The parameter list itself holds "(*)(char)", so cutting at the last "(" would be wrong.
  EXPECT_EQ(short_function_name("void ns::Cls::run(int, std::pair<int, int> (*)(char))"), "ns::Cls::run");
  EXPECT_EQ(short_function_name("bool xlog::xAssert(bool, const char*, const char*, int)"), "xAssert");
  EXPECT_EQ(short_function_name("xlog::open_logfile"), "open_logfile");
  EXPECT_EQ(short_function_name("char *ns::name()"), "ns::name");
  EXPECT_EQ(short_function_name(""), "");
}

TEST(ShortFunctionName, LeadingMethodAndFunctionNamesAreDropped) {
  EXPECT_EQ(strip_function_names("run started", "ns::run"), "started");
  EXPECT_EQ(strip_function_names("ns::run started", "ns::run"), "started");
  // "run" is only the beginning of a longer word here.
  EXPECT_EQ(strip_function_names("runner started", "ns::run"), "runner started");
  // Removing the name would leave no message at all, so it stays.
  EXPECT_EQ(strip_function_names("plain", "plain"), "plain");
}

TEST(LogTags, TokensFillThePlusAndMinusSets) {
  Settings settings;
  // "-net" and "+db" each move a tag that the opposite sign placed earlier; the double blank
  // yields an empty token, and "ignored" has no sign.
  settings.apply_log_tags("+net -db +db  ignored -net +ui");
  EXPECT_EQ(settings.exclusiveTags.load(), 0u);
  EXPECT_EQ(settings.plusTags, (std::set<std::string, std::less<>>{"db", "ui"}));
  EXPECT_EQ(settings.minusTags, (std::set<std::string, std::less<>>{"net"}));
  EXPECT_EQ(settings.tags_text(), " +db +ui -net");

  // "-*" comes last and empties the sets, so "+a" is lost.
  settings.apply_log_tags("+a -*");
  EXPECT_EQ(settings.exclusiveTags.load(), 1u);
  EXPECT_TRUE(settings.plusTags.empty());
  EXPECT_EQ(settings.tags_text(), " -*");
}

TEST(LogTags, ConsoleFilterAppliesAboveTheLoggingLevelOnly) {
  Settings settings;  // logginglevel 1, exclusive tags set, empty sets
  EXPECT_TRUE(settings.console_allows("net", 1));
  // Level 2 is above the threshold of 1, and with exclusive tags a tag missing from the plus set
  // is refused.
  EXPECT_FALSE(settings.console_allows("net", 2));
  // Untagged messages skip the filter.
  EXPECT_TRUE(settings.console_allows("", 3));
  settings.apply_log_tags("+net -db");
  EXPECT_TRUE(settings.console_allows("net", 3));
  EXPECT_FALSE(settings.console_allows("db", 3));
  EXPECT_TRUE(settings.console_allows("other", 3));  // the token list cleared exclusive tags
}

}  // namespace
}  // namespace xlog
