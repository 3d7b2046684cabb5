#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/sinks/debugger_output_sink.h"
#include "logging/sinks/filtered_log_sink.h"

namespace norv::logging {
namespace {

// A logger whose only sink is a FilteredLogSink around an in-memory stream.
struct FilteredOutput {
  explicit FilteredOutput(const LogFilters& filters, const std::string& pattern = "%l %v") {
    wrapped = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
    sink = std::make_shared<FilteredLogSink>(wrapped, filters, pattern);
    logger = std::make_shared<spdlog::logger>("filtered", sink);
    logger->set_level(spdlog::level::trace);
  }
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> wrapped;
  std::shared_ptr<FilteredLogSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

TEST(FilteredLogSinkTest, FiltersEditAndDropInOrder) {
  std::vector<std::string> seen;
  FilteredOutput out({
      [&](std::string& text) { seen.push_back(text); },
      [](std::string& text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
      },
      [](std::string& text) {
        if (text.find("secret") != std::string::npos) text.clear();
      },
      [&](std::string& text) {
        seen.push_back("last:" + text);
        text += "!";
      },
  });
  out.logger->info("first\n");
  out.logger->warn("the secret word");
  out.logger->info("");
  out.logger->error("third");
  out.logger->flush();

  EXPECT_EQ(out.stream.str(), "info first!\r\nerror third!\r\n");
  // The first filter sees every record, the empty one too; a dropped record stops the chain.
  EXPECT_EQ(seen, (std::vector<std::string>{"first\n", "last:first", "the secret word", "", "third",
                                            "last:third"}));
}

TEST(FilteredLogSinkTest, FormatterOfTheSinkDoesNotReachTheWrappedSink) {
  FilteredOutput out({}, "[%l] %v");
  out.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("IGNORED %v"));
  out.logger->info("no filters");
  EXPECT_EQ(out.stream.str(), "[info] no filters\r\n");
}

class ThrowingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool library_error = true;

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (library_error) throw spdlog::spdlog_ex("disk full");
    throw std::logic_error("not ours to swallow");
  }
  void flush_() override {}
};

TEST(FilteredLogSinkTest, LibraryErrorsOfTheWrappedSinkAreSwallowed) {
  auto throwing = std::make_shared<ThrowingSink>();
  FilteredLogSink sink(throwing, {[](std::string&) {}}, "%v");
  spdlog::details::log_msg msg("logger", spdlog::level::info, "text");
  EXPECT_NO_THROW(sink.log(msg));
  throwing->library_error = false;
  EXPECT_THROW(sink.log(msg), std::logic_error);

  FilteredLogSink empty(nullptr, {}, "%v");
  EXPECT_NO_THROW(empty.log(msg));
}

TEST(DebuggerOutputSinkTest, WritesNothingWithoutADebugger) {
  auto sink = std::make_shared<DebuggerOutputSink>();
  spdlog::logger logger("debugger", sink);
  testing::internal::CaptureStderr();
  logger.error("not shown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace norv::logging
