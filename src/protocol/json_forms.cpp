/*
 * Converts protobuf records to and from JSON text by handing protobuf's own converter one fixed
 * set of options per direction. Writing throws on failure. Reading returns false instead, and
 * parses into a scratch record that reaches the caller's record only on success.
 */
#include "protocol/json_forms.h"

#include <memory>
#include <stdexcept>

namespace norv::protocol::json {

namespace pb = google::protobuf;

pb::util::JsonPrintOptions StoredPrintOptions(Layout layout) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = layout == Layout::indented;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  return options;
}

pb::util::JsonParseOptions StoredParseOptions(UnknownMembers unknown) {
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = unknown == UnknownMembers::skip;
  options.case_insensitive_enum_parsing = false;
  return options;
}

std::string ToJson(const pb::Message& record, Layout layout) {
  std::string text;
  const auto status = pb::util::MessageToJsonString(record, &text, StoredPrintOptions(layout));
  if (!status.ok()) throw std::runtime_error(std::string(status.message()));
  return text;
}

bool FromJson(std::string_view text, pb::Message& record, UnknownMembers unknown, std::string* error) {
  // Convert into a fresh record so that a failure leaves the caller's record untouched.
  std::unique_ptr<pb::Message> parsed(record.New());
  const auto status = pb::util::JsonStringToMessage(text, parsed.get(), StoredParseOptions(unknown));
  if (!status.ok()) {
    if (error != nullptr) *error = std::string(status.message());
    return false;
  }
  // Swap needs two records of the same type, which record.New() guarantees. The old content is
  // replaced, not merged, and is destroyed together with parsed.
  record.GetReflection()->Swap(&record, parsed.get());
  return true;
}

}  // namespace norv::protocol::json
