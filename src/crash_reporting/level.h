#pragma once
// Levels of crash-report breadcrumbs and events. The type is a plain signed 32-bit number: a
// caller may pass a value outside the five named ones, which the front end treats as "unknown".

#include <cstdint>

namespace norv::crash_reporting {

enum level_t : std::int32_t {
  debug = -1,
  info = 0,
  warning = 1,
  error = 2,
  fatal = 3,
};

// "debug", "info", "warning", "error", "fatal"; "unknown" for any other value.
const char* level_name(level_t level) noexcept;

}  // namespace norv::crash_reporting
