/*
 * Converts protobuf messages to and from JSON through protobuf's own JSON utilities. The file
 * reader passes its text on to the string parser, so parse failures are logged and reported in one
 * place. In the other direction, to_json first asks reflected_json for the value and, when that
 * gives nothing, prints with to_string and parses the text again.
 */
#include "foundation_io/protobuf/json_conversion.h"

#include <exception>

#include "foundation_io/protobuf/reflected_json.h"
#include "logging/log.h"
#include "platform/file_functions.h"

namespace norv::util::protobuf {

namespace pbutil = google::protobuf::util;

bool proto_from_json_string(const std::string& json, google::protobuf::Message& message,
                            bool ignore_unknown_fields, bool case_insensitive_enum_parsing, status* result) {
  pbutil::JsonParseOptions options;
  options.ignore_unknown_fields = ignore_unknown_fields;
  options.case_insensitive_enum_parsing = case_insensitive_enum_parsing;
  const status parsed = pbutil::JsonStringToMessage(json, &message, options);
  // Written before the success test, so a status left over from an earlier call is overwritten on
  // success too.
  if (result) *result = parsed;
  if (parsed.ok()) return true;
  NORV_LOG_WARN("Couldn't parse json string to proto: Error code: %d Error message: %s\n",
                static_cast<int>(parsed.code()), std::string(parsed.message()).c_str());
  return false;
}

bool proto_from_json_file(const std::string& path, google::protobuf::Message& message,
                          bool ignore_unknown_fields, bool case_insensitive_enum_parsing, status* result) {
  std::string text;
  try {
    // A read that throws becomes a kInternal status here and does not reach the caller as an
    // exception.
    text = norv::util::platform::read_file_content(path);
  } catch (const std::exception& error) {
    if (result)
      *result =
          status(pbutil::StatusCode::kInternal, std::string("Exception while reading file: ") + error.what());
    return false;
  }
  // A missing file arrives here as empty text, just like an empty one. Returning before the parser
  // runs also keeps this case out of the log.
  if (text.empty()) {
    if (result) *result = status(pbutil::StatusCode::kInvalidArgument, "File does not exist or is empty");
    return false;
  }
  return proto_from_json_string(text, message, ignore_unknown_fields, case_insensitive_enum_parsing, result);
}

std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace) {
  std::string text;
  try {
    pbutil::JsonPrintOptions options;
    options.add_whitespace = add_whitespace;
    options.always_print_primitive_fields = always_print_primitive_fields;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    const status printed = pbutil::MessageToJsonString(message, &text, options);
    if (!printed.ok()) {
      NORV_LOG_WARN("Couldn't parse proto to json string: Error code: %d Error message: %s\n",
                    static_cast<int>(printed.code()), std::string(printed.message()).c_str());
      // A failed print may leave partial output in text; clearing it makes empty text the one sign
      // of failure.
      text.clear();
    }
  } catch (const std::exception&) {
    text.clear();
  }
  return text;
}

nlohmann::json to_json(const google::protobuf::Message& message, bool always_print_primitive_fields) {
  // Built from the reflection where it can be (several times faster), else through the text.
  if (auto value = reflected_json(message, always_print_primitive_fields)) return std::move(*value);
  // After a failed print the text is empty, which is not valid JSON, so this parse throws
  // parse_error.
  return nlohmann::json::parse(to_string(message, always_print_primitive_fields, false), nullptr,
                               /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

}  // namespace norv::util::protobuf
