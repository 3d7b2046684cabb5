#pragma once
// Helpers shared by the stand-in SDK's event builders and its capture: identifiers, times and
// level names.

#include <string>

#include "sentry/sentry.h"

namespace standins::sentry {

// A random (version 4) identifier from the kernel's random source.
sentry_uuid_t new_uuid();
// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string utc_timestamp();
// The SDK's name of a level ("error" for a value outside the levels).
const char* level_text(int level);

}  // namespace standins::sentry
