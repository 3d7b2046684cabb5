/*
 * Turns printf-style reports into finished text and hands them to the implementation object behind
 * the current instance. The variadic entry points expand their arguments through one shared
 * formatter, and without an instance they return before formatting anything.
 */
#include "crash_reporting/sentry.h"

#include <cstdio>
#include <vector>

#include "crash_reporting/sentry_impl.h"

namespace norv::crash_reporting {

sentry::sentry(std::unique_ptr<impl> implementation) : impl_(std::move(implementation)) {}
// Defaulted here, where sentry_impl.h is included, because destroying the owned impl needs its
// complete type.
sentry::~sentry() = default;

std::string sentry::format_message(const char* format, va_list arguments) {
  va_list counting;
  // The measuring pass consumes a va_list, so it runs on a copy and leaves the original for the
  // writing pass.
  va_copy(counting, arguments);
  const int count = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  if (count < 0) return "Error occurred during format string!";
  if (count == 0) return {};
  // The count excludes the terminating null: "id %d" with 42 gives 5, so 6 bytes are allocated and
  // 5 returned.
  std::vector<char> buffer(static_cast<std::size_t>(count) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  return std::string(buffer.data(), static_cast<std::size_t>(count));
}

void sentry::breadcrumb(level_t level, const char* category, const char* format, ...) {
  auto* singleton = instance();
  if (!singleton) return;
  va_list arguments;
  va_start(arguments, format);
  const std::string message = format_message(format, arguments);
  va_end(arguments);
  singleton->get_impl().breadcrumb(level, category, message);
}

void sentry::exception_event(level_t level, const char* module, const char* type, const char* format, ...) {
  auto* singleton = instance();
  if (!singleton) return;
  va_list arguments;
  va_start(arguments, format);
  const std::string message = format_message(format, arguments);
  va_end(arguments);
  singleton->get_impl().exception_event(level, module, type, message, "", nullptr);
}

void sentry::simple_event(level_t level, const char* category, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsimple_event(level, category, format, arguments);
  va_end(arguments);
}

// Formatting consumes the arguments, so a caller must not read them again, only end them.
void sentry::vsimple_event(level_t level, const char* category, const char* format, va_list arguments) {
  auto* singleton = instance();
  if (!singleton) return;
  singleton->get_impl().simple_event(level, category, format_message(format, arguments), "", nullptr);
}

}  // namespace norv::crash_reporting
