#include "router/redacted_json.h"

#include <nlohmann/json.hpp>

#include "foundation_io/protobuf/json_conversion.h"

namespace norv::router {

namespace {

void redact(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [member, inner] : value.items()) {
      if (member == "password" || member == "key" || member == "iv") {
        inner = "<redacted>";
      } else {
        redact(inner);
      }
    }
  } else if (value.is_array()) {
    for (auto& inner : value) redact(inner);
  }
}

}  // namespace

std::string to_redacted_json(const google::protobuf::Message& message) {
  auto parsed = nlohmann::json::parse(norv::util::protobuf::to_string(message, true, true), nullptr, false);
  if (parsed.is_discarded()) return std::string();
  redact(parsed);
  return parsed.dump(1);
}

}  // namespace norv::router
