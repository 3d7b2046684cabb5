/*
 * Formats messages of any length and passes each printed line to the sinks in the order they were
 * added.
 */
#include "ipc/local_connection/log.h"

#include <cstdarg>
#include <cstdio>

namespace norv::local_connection {

std::string Log::Format(const char* format, ...) {
  va_list measuring;
  va_start(measuring, format);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length < 0) return {};
  // The extra byte holds vsnprintf's terminator and is cut off again below: "ab" measures 2,
  // allocates 3 and ends at 2.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  va_list writing;
  va_start(writing, format);
  std::vsnprintf(text.data(), text.size(), format, writing);
  va_end(writing);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

void Log::Print(Level level, std::string text) {
  for (const auto& sink : sinks_) sink->Receive(level, text);
}

void Log::AddSink(std::unique_ptr<SinkInterface> sink) {
  if (sink) sinks_.push_back(std::move(sink));
}

}  // namespace norv::local_connection
