#pragma once
// norv::pipeline::reporting_handler: the object through which the updates endpoint's pipeline
// sends crash-report events. It has no data: each report formats its text printf-style and hands
// it to the crash-report front end (`Reporter::vsimple_event`), the first operation at the info
// level, the second at the error level. The front end does nothing while no crash-report instance
// exists, so a report costs nothing in a process that never creates one.
//
// The endpoint owns the handler by shared pointer; the pipeline configuration observes it weakly.
// Any thread may report.

#include <cstdarg>

#include "crash_reporting/ireporting_handler.h"

namespace norv::pipeline {

template <typename Reporter, typename Level>
class reporting_handler : public ireporting_handler {
 public:
  void report_info(const char* category, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list arguments;
    va_start(arguments, format);
    Reporter::vsimple_event(Level::info, category, format, arguments);
    va_end(arguments);
  }
  void report_error(const char* category, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list arguments;
    va_start(arguments, format);
    Reporter::vsimple_event(Level::error, category, format, arguments);
    va_end(arguments);
  }
};

}  // namespace norv::pipeline
