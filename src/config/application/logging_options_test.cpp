/*
 * Checks the option mask and the filter list against a flag store that the fixture creates before
 * each test and destroys after it. The first test switches flags and compares the resulting bits.
 * The second runs sample records through the filters in order and compares the text that is left.
 */
#include "config/application/logging_options.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/feature_flags/features.h"

namespace norv::configuration::application {
namespace {

using norv::util::feature_flags::features;

class LoggingOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { features::create_if_absent(); }
  void TearDown() override { features::destroy(); }
};

TEST_F(LoggingOptionsTest, EachFlagSetsItsBitOverItsDefault) {
  EXPECT_EQ(get_logging_options(), 0x44u);
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"logging_enabled", 0x45},
      {"logging_to_file_enabled", 0x46},
      {"remain_log_files_enabled", 0x64},
  };
  for (const auto& [flag, expected] : cases) {
    // A new store for each case keeps the earlier flag out: with logging_enabled still on, the
    // second case would give 0x47 instead of 0x46.
    features::destroy();
    features::create_if_absent().set(flag, true);
    EXPECT_EQ(get_logging_options(), expected) << flag;
  }
  features::destroy();
  auto& store = features::create_if_absent();
  // Turning off the two flags that default to on takes 0x04 and 0x40 out of 0x44, which leaves 0.
  store.set("logging_to_console_enabled", false);
  store.set("inmemory_logs_enabled", false);
  EXPECT_EQ(get_logging_options(), 0u);
}

// Runs the filters in order, as the file output does.
std::string filtered(const norv::logging::LogFilters& filters, std::string text) {
  for (const auto& filter : filters) filter(text);
  return text;
}

TEST_F(LoggingOptionsTest, FiltersTrimOneLineFeedAndDropInputTrackerRecordsOnlyWhenAsked) {
  const std::string tracker = "sent BROADCAST /input_tracker/events to 3\n";
  auto filters = make_log_filters();
  EXPECT_EQ(filtered(filters, "a\n\n"), "a\n");
  EXPECT_EQ(filtered(filters, "a\nb"), "a\nb");
  EXPECT_EQ(filtered(filters, ""), "");
  EXPECT_EQ(filtered(filters, tracker), tracker.substr(0, tracker.size() - 1));

  features::instance()->set("remove_input_tracker_logging_filter", true);
  filters = make_log_filters();
  EXPECT_EQ(filtered(filters, tracker), "");
  // The text lacks the final "s" of the searched phrase, so it stays and loses only its line feed.
  EXPECT_EQ(filtered(filters, "BROADCAST /input_tracker/event\n"), "BROADCAST /input_tracker/event");
}

}  // namespace
}  // namespace norv::configuration::application
