#pragma once
// Captures what the log call writes during one test: installs a default spdlog logger that keeps
// every record (level, text, function name) and restores the previous default logger at the end.
// Header-only; tests that include it link spdlog through the logging component.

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
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }
  // Whether a record of `level` holds `text` exactly.
  bool contains(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& record : records())
      if (record.level == level && record.text == text) return true;
    return false;
  }
  // Whether a record of `level` begins with `prefix`.
  bool contains_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
    for (const auto& record : records())
      if (record.level == level && record.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool empty() const { return records().empty(); }
  // The records whose text contains `fragment`, at any level.
  std::vector<LogRecord> matching(const std::string& fragment) const {
    std::vector<LogRecord> found;
    for (auto& record : records())
      if (record.text.find(fragment) != std::string::npos) found.push_back(std::move(record));
    return found;
  }

 private:
  class sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::mutex records_mutex;
    std::vector<LogRecord> records;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(records_mutex);
      records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                         msg.source.funcname ? msg.source.funcname : ""});
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<sink> sink_;
};

}  // namespace testing_support
