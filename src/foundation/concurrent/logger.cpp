/*
 * Turns a printf-style message and a level into one prefixed text and hands it to a weakly held
 * sink. logMessage locks the sink first, then formats, then adds the prefix, so an expired sink
 * costs no formatting. The default sink is made on the first request for it.
 */
#include "foundation/concurrent/logger.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace norv::concurrent::impl {
namespace {

const char* LevelPrefix(int level) {
  switch (level) {
    case kLogInfo:
      return "INFO   : ";
    case kLogDebug:
      return "DEBUG  : ";
    case kLogWarning:
      return "WARNING: ";
    case kLogError:
      return "ERROR  : ";
    case kLogFatal:
      return "FATAL  : ";
    default:
      throw std::runtime_error("Invalid Log Level");
  }
}

// A length probe, then the real pass; false on a formatting error.
bool FormatInto(std::string& out, const char* format, va_list args) {
  va_list probe;
  // The first vsnprintf uses up the list it is given, so the probe takes a copy and args stays
  // fresh for the second pass.
  va_copy(probe, args);
  const int length = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (length < 0) return false;
  // One extra byte for the terminator: "n=3" has length 3, needs 4 bytes and is cut back to 3.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  if (std::vsnprintf(text.data(), text.size(), format, args) != length) return false;
  text.resize(static_cast<std::size_t>(length));
  out = std::move(text);
  return true;
}

}  // namespace

void LoggerDefaultSink::log(const std::string& text) { std::cerr << text << std::endl; }

const std::weak_ptr<LoggerSink>& moduleSink() {
  static const std::shared_ptr<LoggerSink> default_sink = std::make_shared<LoggerDefaultSink>();
  static const std::weak_ptr<LoggerSink> sink = default_sink;
  return sink;
}

void logMessage(const std::weak_ptr<LoggerSink>& sink, int level, const char* format, ...) {
  const std::shared_ptr<LoggerSink> target = sink.lock();
  if (!target) return;
  std::string text;
  va_list args;
  va_start(args, format);
  const bool formatted = FormatInto(text, format, args);
  va_end(args);
  if (!formatted) return;
  // The level is checked only here, so with an expired sink an invalid one returns quietly instead
  // of throwing.
  target->log(LevelPrefix(level) + text);
}

}  // namespace norv::concurrent::impl
