/*
 * Puts a recording logger in place as spdlog's default for the object's lifetime, then restores
 * the one found at construction. Readers get copies of the records, so logging may go on
 * meanwhile.
 */
#include "testing/log_capture.h"

namespace testing_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> copy() {
    std::lock_guard guard(mutex_);
    return records_;
  }

 protected:
  // base_sink calls this with mutex_ already held, the lock that copy takes, so locking it here
  // would deadlock. The payload is only a view, hence the string copy.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                        msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->copy(); }

std::vector<LogRecord> LogCapture::matching(const std::string& fragment) const {
  std::vector<LogRecord> found;
  for (auto& record : sink_->copy()) {
    if (record.text.find(fragment) != std::string::npos) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace testing_support
