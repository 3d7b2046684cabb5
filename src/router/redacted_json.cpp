#include "router/redacted_json.h"

#include <nlohmann/json.hpp>

#include "foundation_io/protobuf/json_conversion.h"
#include "standins/bounded_json.h"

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
  // The message may have come from a peer: its text is read like any text from outside, so the
  // walk and the print below recurse a bounded number of levels.
  auto parsed = standins::bounded_json::parse(norv::util::protobuf::to_string(message, true, true));
  if (!parsed) return std::string();
  redact(*parsed);
  return parsed->dump(1);
}

}  // namespace norv::router
