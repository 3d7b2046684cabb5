// Events, message events, breadcrumbs and stack traces of the stand-in crash-report SDK.

#include <execinfo.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "event_parts.h"
#include "sentry/sentry.h"

namespace standins::sentry {

// Seconds and fraction come from the same clock reading, so they cannot straddle a second
// boundary.
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below one second: 1700000000250000 microseconds give 250000,
  // printed as ".250000".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  // gmtime_r fills the caller's struct, so concurrent calls share no static buffer.
  gmtime_r(&seconds, &utc);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros));
  return text;
}

const char* level_text(int level) {
  switch (level) {
    case SENTRY_LEVEL_DEBUG:
      return "debug";
    case SENTRY_LEVEL_INFO:
      return "info";
    case SENTRY_LEVEL_WARNING:
      return "warning";
    case SENTRY_LEVEL_ERROR:
      return "error";
    case SENTRY_LEVEL_FATAL:
      return "fatal";
    // A caller may pass a number outside the enumeration; it is reported as an error rather than
    // dropped.
    default:
      return "error";
  }
}

}  // namespace standins::sentry

// Gives the event the fields that need no caller input. The id set here is the one that capture
// later keeps and uses for the envelope's file name, unless it is replaced.
sentry_value_t sentry_value_new_event() {
  auto event = sentry_value_new_object();
  const sentry_uuid_t id = standins::sentry::new_uuid();
  // 32 hexadecimal digits, 4 hyphens and the terminator.
  char id_text[37];
  sentry_uuid_as_string(&id, id_text);
  sentry_value_set_by_key(event, "event_id", sentry_value_new_string(id_text));
  sentry_value_set_by_key(event, "timestamp",
                          sentry_value_new_string(standins::sentry::utc_timestamp().c_str()));
  sentry_value_set_by_key(event, "platform", sentry_value_new_string("native"));
  return event;
}

// Extends a new event; a null logger or text leaves its key out instead of storing an empty value.
sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger, const char* text) {
  auto event = sentry_value_new_event();
  sentry_value_set_by_key(event, "level", sentry_value_new_string(standins::sentry::level_text(level)));
  if (logger) sentry_value_set_by_key(event, "logger", sentry_value_new_string(logger));
  if (text) {
    // The text is nested as message.formatted, not stored as a plain string.
    auto message = sentry_value_new_object();
    sentry_value_set_by_key(message, "formatted", sentry_value_new_string(text));
    sentry_value_set_by_key(event, "message", message);
  }
  return event;
}

sentry_value_t sentry_value_new_breadcrumb(const char* type, const char* message) {
  auto breadcrumb = sentry_value_new_object();
  sentry_value_set_by_key(breadcrumb, "timestamp",
                          sentry_value_new_string(standins::sentry::utc_timestamp().c_str()));
  if (type) sentry_value_set_by_key(breadcrumb, "type", sentry_value_new_string(type));
  if (message) sentry_value_set_by_key(breadcrumb, "message", sentry_value_new_string(message));
  return breadcrumb;
}

// Adds the given addresses, or the calling thread's own stack when there are none, as the event's
// "threads" entry. The addresses are expected innermost first, the order in which backtrace gives
// them.
void sentry_event_value_add_stacktrace(sentry_value_t event, void** addresses, std::size_t count) {
  std::array<void*, 128> own{};
  if (!addresses || count == 0) {
    addresses = own.data();
    // backtrace stores at most 128 addresses and returns how many it stored, so `count` never
    // exceeds the array.
    count = static_cast<std::size_t>(backtrace(own.data(), static_cast<int>(own.size())));
  }
  // Frames are listed outermost first, as the service expects.
  auto frames = sentry_value_new_list();
  // Testing before the decrement lets an unsigned index run down to 0: a count of 3 visits 2, 1,
  // 0, and a count of 0 visits nothing.
  for (std::size_t i = count; i-- > 0;) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", addresses[i]);
    auto frame = sentry_value_new_object();
    sentry_value_set_by_key(frame, "instruction_addr", sentry_value_new_string(address));
    sentry_value_append(frames, frame);
  }
  auto stacktrace = sentry_value_new_object();
  sentry_value_set_by_key(stacktrace, "frames", frames);
  // The result nests as threads.values[0].stacktrace.frames, with a single thread marked as the
  // current one.
  auto thread = sentry_value_new_object();
  sentry_value_set_by_key(thread, "stacktrace", stacktrace);
  sentry_value_set_by_key(thread, "current", sentry_value_new_bool(1));
  auto values = sentry_value_new_list();
  sentry_value_append(values, thread);
  auto threads = sentry_value_new_object();
  sentry_value_set_by_key(threads, "values", values);
  sentry_value_set_by_key(event, "threads", threads);
}
