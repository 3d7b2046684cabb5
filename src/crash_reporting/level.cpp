/*
 * Maps a level to a string literal, which callers must not free.
 */
#include "crash_reporting/level.h"

namespace norv::crash_reporting {

const char* level_name(level_t level) noexcept {
  switch (level) {
    case debug:
      return "debug";
    case info:
      return "info";
    case warning:
      return "warning";
    case error:
      return "error";
    case fatal:
      return "fatal";
  }
  // With no default label, compilers can warn of a missing enumerator; 7 lands here.
  return "unknown";
}

}  // namespace norv::crash_reporting
