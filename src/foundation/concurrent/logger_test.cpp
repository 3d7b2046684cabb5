/*
 * Checks the text that reaches a sink, through a collecting sink and through the captured standard
 * error stream. The first test logs at each valid level, then at an invalid one, then after its
 * sink is gone. The second also shows that constructing a ConcurrentException logs at debug level.
 */
#include "foundation/concurrent/logger.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrent/concurrent_exception.h"

namespace {

using namespace norv::concurrent;

class CollectingSink : public LoggerSink {
 public:
  void log(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

TEST(ConcurrentLog, PrefixesTheLevelAndFormatsPrintfStyle) {
  auto sink = std::make_shared<CollectingSink>();
  std::weak_ptr<LoggerSink> weak = sink;
  const char* const prefixes[] = {"INFO   : ", "DEBUG  : ", "WARNING: ", "ERROR  : ", "FATAL  : "};
  for (int level = 0; level < 5; ++level) impl::logMessage(weak, level, "%s=%d", "n", level);
  // Stops the test on a wrong count, before the loop below indexes past the end.
  ASSERT_EQ(sink->lines.size(), 5u);
  for (int level = 0; level < 5; ++level) {
    EXPECT_EQ(sink->lines[level], std::string(prefixes[level]) + "n=" + std::to_string(level));
  }
  try {
    impl::logMessage(weak, 5, "x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Log Level");
  }
  // This was the only owning reference, so the weak one now expires.
  sink.reset();
  impl::logMessage(weak, 0, "dropped");  // the sink is gone: nothing happens
}

TEST(ConcurrentLog, DefaultSinkWritesLinesToStandardError) {
  testing::internal::CaptureStderr();
  impl::logMessage(impl::moduleSink(), impl::kLogWarning, "%d%%", 100);
  ConcurrentException error("misuse");
  EXPECT_STREQ(error.what(), "misuse");
  // The sink ends each text with one newline; the second newline after "misuse" belongs to the
  // exception's own text.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: 100%\nDEBUG  : ConcurrentException: misuse\n\n");
}

}  // namespace
