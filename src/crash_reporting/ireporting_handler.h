#pragma once
// norv::pipeline::ireporting_handler: the interface through which the update pipeline and the
// depot transport send crash-report events. The pipeline configuration holds one weakly; users
// lock it for each report and skip the report when it is gone. The product's implementation
// forwards to norv::crash_reporting::sentry::vsimple_event, which does nothing while no
// crash-report front end exists.
//
// Each report formats its text printf-style; the category becomes the event's transaction and
// the text its message. Implementations must accept calls from any thread.

namespace norv::pipeline {

class ireporting_handler {
 public:
  virtual ~ireporting_handler() = default;
  // An info-level event.
  virtual void report_info(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  // An error-level event.
  virtual void report_error(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
};

}  // namespace norv::pipeline
