/*
 * Maps a JSON tree onto SDK values by recursion, one new value per node, and renders JSON as text
 * for kinds the SDK has no match for. The caller ends up owning just the root, since each
 * container takes over its children.
 */
#include "crash_reporting/sentry_value_conversion.h"

#include <cstdint>
#include <string>

namespace norv::crash_reporting {

// An indent of -1 gives one line. The replace handler matters because the default one throws on
// invalid UTF-8.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

sentry_value_t to_sentry_value(const nlohmann::json& value) {
  using kind = nlohmann::json::value_t;
  switch (value.type()) {
    // Going through uint32_t keeps the value modulo 2^32: 4294967297 becomes 1 and 2147483648
    // becomes -2147483648.
    case kind::number_integer:
      return sentry_value_new_int32(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>())));
    case kind::number_unsigned:
      return sentry_value_new_int32(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>())));
    case kind::number_float:
      return sentry_value_new_double(value.get<double>());
    case kind::string:
      return sentry_value_new_string(value.get_ref<const std::string&>().c_str());
    case kind::boolean:
      return sentry_value_new_bool(value.get<bool>() ? 1 : 0);
    case kind::object: {
      auto object = sentry_value_new_object();
      // The object takes over each member's reference, so the members need no release of their
      // own.
      for (const auto& [key, member] : value.items())
        sentry_value_set_by_key(object, key.c_str(), to_sentry_value(member));
      return object;
    }
    case kind::array: {
      auto list = sentry_value_new_list();
      for (const auto& element : value) sentry_value_append(list, to_sentry_value(element));
      return list;
    }
    case kind::null:
    case kind::binary:
    case kind::discarded:
      break;
  }
  const std::string text =
      std::string("unsupported type '") + value.type_name() + "': " + compact_json(value);
  return sentry_value_new_string(text.c_str());
}

}  // namespace norv::crash_reporting
