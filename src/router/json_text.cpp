/*
 * Prints a protobuf message as JSON; the redacted form parses that text back into a tree, masks it
 * in place and prints it again.
 */
#include "router/json_text.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace norv::router {

namespace {

void redact(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [member, inner] : value.items()) {
      // The name must match exactly, at whatever depth, and the whole value is replaced: {"key":
      // {"a": 1}} becomes {"key": "<redacted>"}.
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

std::string to_json(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(message, &text, options);
  if (!status.ok()) {
    NORV_LOG_WARN("Couldn't parse proto to json string: Error code: %d Error message: %s\n",
                  static_cast<int>(status.code()), std::string(status.message()).c_str());
    return std::string();
  }
  return text;
}

std::string to_redacted_json(const google::protobuf::Message& message) {
  const std::string text = to_json(message);
  // Parsing with exceptions off yields a discarded value for bad input, including the empty text
  // of a failed conversion, so the caller then gets empty text.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::string();
  redact(parsed);
  return parsed.dump(1);
}

}  // namespace norv::router
