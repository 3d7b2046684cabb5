#pragma once
// The node behind a sentry_value_t: a reference count and one JSON-like datum. Private to the
// stand-in SDK.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentry/sentry.h"

struct sentry_value_node {
  using list = std::vector<sentry_value_t>;
  using object = std::vector<std::pair<std::string, sentry_value_t>>;  // insertion order

  std::atomic<std::int64_t> references{1};
  std::variant<bool, std::int32_t, double, std::string, list, object> datum;
};

namespace standins::sentry {

// The value as ordered JSON (objects keep their insertion order).
nlohmann::ordered_json to_json(sentry_value_t value);

}  // namespace standins::sentry
