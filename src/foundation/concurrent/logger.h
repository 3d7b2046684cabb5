#pragma once
// The log output of norv::concurrent. The queues cannot use the system's log call (logging
// itself runs on them), so they write their own failures to a sink: by default the standard
// error stream, one line per message, prefixed with a nine-character level text.
//
// The default sink is owned by a process-wide pointer; logMessage holds only a weak reference,
// so a message sent after the sink is gone is dropped. Any thread may log.

#include <memory>
#include <string>

namespace norv::concurrent {

class LoggerSink {
 public:
  virtual ~LoggerSink() = default;
  virtual void log(const std::string& text) = 0;
};

namespace impl {

// Writes each text and a line end to the standard error stream.
class LoggerDefaultSink : public LoggerSink {
 public:
  void log(const std::string& text) override;
};

inline constexpr int kLogInfo = 0;
inline constexpr int kLogDebug = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogError = 3;
inline constexpr int kLogFatal = 4;

// The module's sink: a weak reference to the process-wide default sink.
const std::weak_ptr<LoggerSink>& moduleSink();

// Formats printf-style and hands "<LEVEL>: <text>" to the sink. Nothing is logged when the sink
// is gone or the format fails. A level outside 0..4 throws std::runtime_error "Invalid Log Level".
void logMessage(const std::weak_ptr<LoggerSink>& sink, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace impl
}  // namespace norv::concurrent
