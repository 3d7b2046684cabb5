#pragma once
// JSON text of protobuf messages for the router's route listing and diagnostic dumps, by the
// protobuf JSON mapping with whitespace and with fields at their default values printed. The
// dump form replaces the values of members that can carry secrets ("password", "key", "iv") with
// "<redacted>", so envelopes can be logged.

#include <string>

#include <google/protobuf/message.h>

namespace norv::router {

// Empty text, with a warning record, when the message cannot be converted.
std::string to_json(const google::protobuf::Message& message);
std::string to_redacted_json(const google::protobuf::Message& message);

}  // namespace norv::router
