#pragma once
// The JSON value of a protobuf message built straight from its reflection, the fast path of
// to_json (json_conversion.h): the same value as printing the message with the protobuf JSON
// printer and parsing that text, without the text in between.
//
// It covers the records our files store: proto3 messages of strings, booleans, integers and
// enumerations, repeated fields, maps, sub-messages and oneofs. For anything else it answers
// nothing and the caller takes the printer's way: float and double fields (the printer's number
// formatting), bytes, the well-known google.protobuf types, proto2 files, and strings that are not
// valid UTF-8. Pure; any thread for distinct messages.

#include <optional>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace norv::util::protobuf {

std::optional<nlohmann::json> reflected_json(const google::protobuf::Message& message,
                                             bool always_print_primitive_fields);

}  // namespace norv::util::protobuf
