#pragma once
// Test support: installs a default logger that keeps every record, so tests can check the texts
// and levels the platform code logs. One per test; it restores no previous logger.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace norv::platform::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
};

class RecordingLog {
 public:
  RecordingLog() : sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("recording", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }
  bool contains(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& record : records())
      if (record.level == level && record.text == text) return true;
    return false;
  }
  bool contains_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
    for (const auto& record : records())
      if (record.level == level && record.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool empty() const { return records().empty(); }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex records_mutex;
    std::vector<LogRecord> records;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(records_mutex);
      records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace norv::platform::testing
