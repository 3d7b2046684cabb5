#pragma once
// Test support: makes spdlog's default logger one that keeps every record's level and text, so a
// test can see what the code under test logged before the controller builds its own logger.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace norv::logging::testing {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // "level text" lines, e.g. "error Failed to copy file! ...".
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& line) {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    lines_.push_back(std::string(level.data(), level.size()) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Installs a recording default logger at trace level and returns its sink.
inline std::shared_ptr<RecordingSink> RecordDefaultLogger() {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = std::make_shared<spdlog::logger>("recording", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  return sink;
}

}  // namespace norv::logging::testing
