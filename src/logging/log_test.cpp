/*
 * Drives the log macros through a real spdlog logger and checks what arrives at a sink that keeps
 * records in memory. The fixture installs a new sink and logger as the process-wide default before
 * each of its tests, so a test that sets the default to null does not affect the next one. A test
 * logs through a macro, then reads the records back from the sink. The last test needs no logger:
 * it passes function signatures straight to the name shortener.
 */
#include "logging/log.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

namespace {

// Owns copies of its texts because the message handed to a sink only views the caller's buffers,
// which may be gone once the log call returns.
struct Record {
  spdlog::level::level_enum level;
  std::string text, file, function;
  int line;
};

// Keeps every record with its source location.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records;

 protected:
  // The base class calls this with its mutex held. The raw payload is stored without running the
  // formatter, so tests can compare exact texts with no timestamp or line ending added.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A record logged without a source location has null names, and building a std::string from
    // null is undefined, hence the fallback to empty text.
    records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                       msg.source.filename ? msg.source.filename : "",
                       msg.source.funcname ? msg.source.funcname : "", msg.source.line});
  }
  void flush_() override {}
};

class LogCall : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    // A new spdlog logger starts at info, which would drop the trace and debug records that the
    // level test counts.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }

  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace

namespace norv::sample {
struct Widget {
  void Run(int value) const { NORV_LOG_INFO("value=%d %ls", value, L"\u00e9"); }
  template <typename T>
  static void Templated(T) {
    // Every instantiation has its own signature text and its own cached name: the part after "
    // [with " differs, and the shortener cuts it off.
    NORV_LOG_WARN("templated");
  }
};
}  // namespace norv::sample

TEST_F(LogCall, CarriesLevelTextAndCallSite) {
  norv::sample::Widget{}.Run(7);
  // The error call must stay on the line directly after this one, or the expected line number is
  // wrong.
  const int line = __LINE__ + 1;
  NORV_LOG_ERROR("plain\n");

  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_EQ(sink_->records[0].level, spdlog::level::info);
  // The wide character U+00E9 arrives as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(sink_->records[0].text, "value=7 \xC3\xA9");
  EXPECT_EQ(sink_->records[0].function, "norv::sample::Widget::Run");
  EXPECT_EQ(sink_->records[1].text, "plain\n");  // no line ending added or removed
  EXPECT_EQ(sink_->records[1].line, line);
  EXPECT_NE(sink_->records[1].file.find("log_test.cpp"), std::string::npos);
}

TEST_F(LogCall, EachLevelMapsToItsSpdlogLevel) {
  NORV_LOG_TRACE("t");
  NORV_LOG_DEBUG("d");
  NORV_LOG_INFO("i");
  NORV_LOG_WARN("w");
  NORV_LOG_ERROR("e");
  ASSERT_EQ(sink_->records.size(), 5u);
  const spdlog::level::level_enum expected[] = {spdlog::level::trace, spdlog::level::debug,
                                                spdlog::level::info, spdlog::level::warn, spdlog::level::err};
  // Records are stored in call order, so index i pairs the call with its expected level.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sink_->records[i].level, expected[i]);
  EXPECT_EQ(spdlog::level::to_string_view(spdlog::level::warn), "warning");
}

TEST_F(LogCall, TemplateFunctionsAreNamedWithoutTemplateArguments) {
  norv::sample::Widget::Templated(1);
  norv::sample::Widget::Templated(std::string("x"));
  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_EQ(sink_->records[0].function, "norv::sample::Widget::Templated");
  EXPECT_EQ(sink_->records[1].function, "norv::sample::Widget::Templated");
}

TEST_F(LogCall, TaggedFormPutsTheTagInBrackets) {
  // The text is formatted before spdlog sees it and is then passed as an argument to "[{}] {}", so
  // braces in it would not be read as placeholders.
  NORV_LOG_TAGGED(spdlog::level::info, "api_server", "started %d\n", 3);
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(sink_->records[0].text, "[api_server] started 3\n");
}

// Short texts are formatted on the stack, longer ones into a string of their own: either way the
// logger receives the whole text.
TEST_F(LogCall, TextsOfEveryLengthArriveWhole) {
  // The stack buffer holds 512 bytes, so 510 to 513 straddle the point where a text and its
  // terminating null stop fitting; 5000 lies far beyond it.
  for (const std::size_t length : {1u, 510u, 511u, 512u, 513u, 5000u}) {
    const std::string text(length - 1, 'x');
    // The closing 'y' brings the text to exactly the tested length and exposes a lost last
    // character. For length 1 the %s part is empty.
    NORV_LOG_INFO("%s%c", text.c_str(), 'y');
    ASSERT_FALSE(sink_->records.empty());
    EXPECT_EQ(sink_->records.back().text, text + "y") << length;
  }
}

TEST_F(LogCall, FormatsEvenWhenTheLevelFiltersTheRecord) {
  spdlog::default_logger()->set_level(spdlog::level::err);
  int evaluated = 0;
  // The macro tests for a logger, not for a level, so the argument is evaluated and the record is
  // dropped later, inside the logger.
  NORV_LOG_DEBUG("%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(sink_->records.empty());
}

TEST_F(LogCall, WithoutDefaultLoggerNothingIsEvaluated) {
  spdlog::set_default_logger(nullptr);
  int evaluated = 0;
  // Both macros keep the formatting inside the branch that needs a logger, so neither increment
  // runs.
  NORV_LOG_ERROR("%d", ++evaluated);
  NORV_LOG_TAGGED(spdlog::level::err, "tag", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
}

// An info record is stored only when the logger and at least one of its sinks admit it.
TEST_F(LogCall, WillKeepAsksTheLoggerAndEverySink) {
  using spdlog::level::level_enum;
  const auto second = std::make_shared<RecordingSink>();
  // This changes the live logger's sink list without a lock, which is acceptable here because no
  // other thread is logging.
  spdlog::default_logger()->sinks().push_back(second);
  struct Case {
    level_enum logger, first_sink, second_sink;
    bool kept;
  };
  // The probe is an info record. In the fifth row the logger admits it at trace, but sinks at warn
  // and err both refuse it, so nothing is kept.
  const Case cases[] = {
      {level_enum::trace, level_enum::trace, level_enum::trace, true},
      {level_enum::info, level_enum::info, level_enum::off, true},
      {level_enum::info, level_enum::warn, level_enum::debug, true},  // one sink is enough
      {level_enum::warn, level_enum::trace, level_enum::trace, false},
      {level_enum::trace, level_enum::warn, level_enum::err, false},
      {level_enum::off, level_enum::trace, level_enum::trace, false},
  };
  for (const auto& c : cases) {
    spdlog::default_logger()->set_level(c.logger);
    sink_->set_level(c.first_sink);
    second->set_level(c.second_sink);
    // Records pile up across the cases, so storage is detected by growth of the combined count,
    // not by its value.
    const auto before = sink_->records.size() + second->records.size();
    NORV_LOG_INFO("probe");
    const bool stored = sink_->records.size() + second->records.size() > before;
    EXPECT_EQ(norv::logging::WillKeep(spdlog::level::info), c.kept) << static_cast<int>(c.logger);
    EXPECT_EQ(stored, c.kept) << "the answer must match what the log call does";
  }
  spdlog::set_default_logger(nullptr);
  EXPECT_FALSE(norv::logging::WillKeep(spdlog::level::err));
}

TEST(QualifiedFunctionName, StripsReturnTypeParametersAndTemplateArguments) {
  using norv::logging::detail::qualified_function_name;
  // In the vector example the search for the last ')' passes over " const", the matching '(' ends
  // the name, and the blank before "ns::f" starts it; blanks inside the template brackets do not
  // count. The constructor has no return type, so its name starts at position 0.
  const std::pair<const char*, const char*> cases[] = {
      {"void norv::a::B::c(int, const char*)", "norv::a::B::c"},
      {"norv::a::B::B()", "norv::a::B::B"},
      {"std::vector<int, std::allocator<int> > ns::f(std::map<int, int>) const", "ns::f"},
      {"void ns::g(T) [with T = std::__cxx11::basic_string<char>]", "ns::g"},
      {"bool ns::C::operator==(const ns::C&) const", "ns::C::operator=="},
      {"int main()", "main"},
  };
  for (const auto& [pretty, expected] : cases)
    EXPECT_STREQ(qualified_function_name(pretty), expected) << pretty;
}
