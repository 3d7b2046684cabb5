// The reference-counted value model of the stand-in crash-report SDK.

#include <cstdlib>
#include <cstring>

#include "value_node.h"

namespace {

// The node starts with one reference, which belongs to the caller. The argument's type picks the
// variant's alternative, which is why callers pass an exact type: a std::string rather than a char
// pointer, and value != 0 rather than an int for a bool.
sentry_value_t make(auto datum) {
  auto* node = new sentry_value_node;
  node->datum = std::move(datum);
  return sentry_value_t{node};
}

// Gives a pointer into the node, or null when the value is null or holds another type; nothing is
// converted. No reference is taken, so the pointer is good only while the node lives.
template <typename T>
T* as(sentry_value_t value) {
  return value.node ? std::get_if<T>(&value.node->datum) : nullptr;
}

}  // namespace

// Null has no node at all, so it costs no allocation, and counting references on it does nothing.
sentry_value_t sentry_value_new_null() { return sentry_value_t{nullptr}; }
sentry_value_t sentry_value_new_object() { return make(sentry_value_node::object{}); }
sentry_value_t sentry_value_new_list() { return make(sentry_value_node::list{}); }
sentry_value_t sentry_value_new_string(const char* text) {
  return text ? make(std::string(text)) : sentry_value_new_null();
}
sentry_value_t sentry_value_new_int32(std::int32_t value) { return make(value); }
sentry_value_t sentry_value_new_double(double value) { return make(value); }
sentry_value_t sentry_value_new_bool(int value) { return make(value != 0); }

void sentry_value_incref(sentry_value_t value) {
  // Relaxed order is enough, since the caller already holds a reference that keeps the node alive.
  if (value.node) value.node->references.fetch_add(1, std::memory_order_relaxed);
}

void sentry_value_decref(sentry_value_t value) {
  // fetch_sub returns the count before the subtraction: with two references the first call sees 2
  // and returns, the second sees 1 and goes on to free. The acquire-release order makes other
  // threads' earlier work on the node visible before it is deleted.
  if (!value.node || value.node->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The containers hold plain handles whose destruction releases nothing, so each child gives up
  // its reference here, before the delete. A child that is also referenced elsewhere survives.
  if (auto* items = as<sentry_value_node::list>(value))
    for (auto item : *items) sentry_value_decref(item);
  if (auto* members = as<sentry_value_node::object>(value))
    for (auto& member : *members) sentry_value_decref(member.second);
  delete value.node;
}

// Takes over the caller's reference to value whether it succeeds or fails, so the caller must not
// release it afterwards. Returns 0 on success and 1 for a non-object or a null key.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value) {
  auto* members = as<sentry_value_node::object>(object);
  if (!members || !key) {
    sentry_value_decref(value);
    return 1;
  }
  for (auto& member : *members) {
    if (member.first == key) {
      // Replacing in place keeps keys unique and the order stable: setting z, a, then z again
      // leaves z first.
      sentry_value_decref(member.second);
      member.second = value;
      return 0;
    }
  }
  members->emplace_back(key, value);
  return 0;
}

int sentry_value_append(sentry_value_t list, sentry_value_t value) {
  auto* items = as<sentry_value_node::list>(list);
  if (!items) {
    sentry_value_decref(value);
    return 1;
  }
  items->push_back(value);
  return 0;
}

sentry_value_type_t sentry_value_get_type(sentry_value_t value) {
  if (!value.node) return SENTRY_VALUE_TYPE_NULL;
  // The numbers are the positions of the alternatives in sentry_value_node::datum, so reordering
  // that variant means changing this switch too.
  switch (value.node->datum.index()) {
    case 0:
      return SENTRY_VALUE_TYPE_BOOL;
    case 1:
      return SENTRY_VALUE_TYPE_INT32;
    case 2:
      return SENTRY_VALUE_TYPE_DOUBLE;
    case 3:
      return SENTRY_VALUE_TYPE_STRING;
    case 4:
      return SENTRY_VALUE_TYPE_LIST;
    default:
      return SENTRY_VALUE_TYPE_OBJECT;
  }
}

// Lends the member without adding a reference; a caller that keeps it beyond the object's life
// needs sentry_value_incref. A missing key and a stored null look the same.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key) {
  if (auto* members = as<sentry_value_node::object>(object); members && key)
    for (auto& member : *members)
      if (member.first == key) return member.second;
  return sentry_value_new_null();
}

sentry_value_t sentry_value_get_by_index(sentry_value_t list, std::size_t index) {
  auto* items = as<sentry_value_node::list>(list);
  return items && index < items->size() ? (*items)[index] : sentry_value_new_null();
}

// A string's length is in bytes, not characters. Null, numbers and booleans give 0.
std::size_t sentry_value_get_length(sentry_value_t value) {
  if (auto* items = as<sentry_value_node::list>(value)) return items->size();
  if (auto* members = as<sentry_value_node::object>(value)) return members->size();
  if (auto* text = as<std::string>(value)) return text->size();
  return 0;
}

// The pointer is into the node's own string, so it must not be freed or used once the node is
// gone.
const char* sentry_value_as_string(sentry_value_t value) {
  auto* text = as<std::string>(value);
  return text ? text->c_str() : "";
}

std::int32_t sentry_value_as_int32(sentry_value_t value) {
  auto* number = as<std::int32_t>(value);
  return number ? *number : 0;
}

double sentry_value_as_double(sentry_value_t value) {
  if (auto* number = as<double>(value)) return *number;
  // An int32 widens to double without loss; the reverse is not offered, so sentry_value_as_int32
  // gives 0 for a double.
  if (auto* number = as<std::int32_t>(value)) return *number;
  return 0.0;
}

int sentry_value_is_true(sentry_value_t value) {
  if (auto* flag = as<bool>(value)) return *flag ? 1 : 0;
  // Strings, lists and objects are true when not empty. Numbers have length 0, so even an int32 of
  // 5 gives 0.
  return value.node && sentry_value_get_length(value) != 0 ? 1 : 0;
}

char* sentry_value_to_json(sentry_value_t value) {
  const std::string text =
      standins::sentry::to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Allocated with malloc to match the free in sentry_free. The extra byte carries the terminating
  // zero, and a failed allocation returns null.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void sentry_free(void* pointer) { std::free(pointer); }

namespace standins::sentry {

nlohmann::ordered_json to_json(sentry_value_t value) {
  // nullptr turns into a JSON null, so null items keep their place in a list.
  if (!value.node) return nullptr;
  return std::visit(
      [](const auto& datum) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(datum)>;
        if constexpr (std::is_same_v<T, sentry_value_node::list>) {
          auto json = nlohmann::ordered_json::array();
          for (auto item : datum) json.push_back(to_json(item));
          return json;
        } else if constexpr (std::is_same_v<T, sentry_value_node::object>) {
          auto json = nlohmann::ordered_json::object();
          // Keys are unique in the node, so each assignment appends a new member and the insertion
          // order carries over.
          for (const auto& [key, member] : datum) json[key] = to_json(member);
          return json;
        } else {
          return datum;
        }
      },
      value.node->datum);
}

}  // namespace standins::sentry
