#pragma once
// JSON values (extras of crash reports) as values of the crash-report SDK. Integers keep only
// their low 32 bits, the SDK's integer width; null, binary and discarded values become a text
// that names their kind and carries their JSON. Pure function; any thread.

#include <nlohmann/json.hpp>

#include "sentry/sentry.h"

namespace norv::crash_reporting {

// A new SDK value; the caller owns its reference.
sentry_value_t to_sentry_value(const nlohmann::json& value);

// Compact JSON text, non-ASCII characters kept as they are (invalid UTF-8 is replaced).
std::string compact_json(const nlohmann::json& value);

}  // namespace norv::crash_reporting
