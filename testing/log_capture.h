#pragma once
// Captures what the log call writes while an object of it lives: it installs a default spdlog
// logger at trace level that keeps every record, and restores the previous default logger when it
// goes. Records may be read from the test's thread after the code under test has returned.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace testing_support {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
  std::string function;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The records whose text contains `fragment`.
  std::vector<LogRecord> matching(const std::string& fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testing_support
