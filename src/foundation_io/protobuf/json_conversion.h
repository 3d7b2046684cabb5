#pragma once
// Conversion of protobuf messages to and from JSON text with the options the framework uses:
// fields print under their lower-camel-case JSON names and enumerations as their names; parsing
// may ignore unknown fields and read enumeration names without regard to case.
//
// None of the functions throws except to_json, whose JSON parse error of an unprintable message
// reaches the caller. Any thread may call them for distinct messages.

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace norv::util::protobuf {

using status = google::protobuf::util::Status;

// Parses `json` into `message`; a failure is logged at warning level and gives false. `result`,
// when given, receives the parse status either way.
bool proto_from_json_string(const std::string& json, google::protobuf::Message& message,
                            bool ignore_unknown_fields, bool case_insensitive_enum_parsing,
                            status* result = nullptr);

// Reads the whole file and parses it as above; a missing or empty file gives false with status
// code 3 and "File does not exist or is empty" (not logged).
bool proto_from_json_file(const std::string& path, google::protobuf::Message& message,
                          bool ignore_unknown_fields, bool case_insensitive_enum_parsing,
                          status* result = nullptr);

// The message as JSON text; empty text when it cannot be printed (logged at warning level).
std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace);

// to_string without whitespace, parsed by nlohmann-json (comments not allowed).
nlohmann::json to_json(const google::protobuf::Message& message, bool always_print_primitive_fields);

}  // namespace norv::util::protobuf
