#pragma once
// norv::crash_reporting::sentry: the front end through which any code reports problems to the
// crash-report service: breadcrumbs (a trail that later events carry), exception events and
// simple message events.
//
// The static functions format their message printf-style and hand it to the process-wide
// singleton's implementation (sentry_impl.h), which scrubs personal data, builds the SDK's
// event, and queues, samples, gates and sends it. Nothing in the program creates the singleton,
// so by default every call returns at once without even formatting; a host (or a test) that
// wants crash reports creates it with `sentry::create(std::make_unique<sentry::impl>(...))` and
// destroys it with `sentry::destroy()`. The static functions may be called from any thread.

#include <cstdarg>
#include <memory>
#include <string>

#include "foundation/util/singleton.h"
#include "crash_reporting/level.h"

namespace norv::crash_reporting {

class sentry : public norv::util::singleton<sentry> {
 public:
  class impl;

  explicit sentry(std::unique_ptr<impl> implementation);
  ~sentry() override;

  impl& get_impl() { return *impl_; }

  static void breadcrumb(level_t level, const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void exception_event(level_t level, const char* module, const char* type, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void simple_event(level_t level, const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void vsimple_event(level_t level, const char* category, const char* format, va_list arguments)
      __attribute__((format(printf, 3, 0)));

  // The formatted text; "Error occurred during format string!" when the formatter fails.
  static std::string format_message(const char* format, va_list arguments)
      __attribute__((format(printf, 1, 0)));

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace norv::crash_reporting
