#pragma once
// JSON text of a protobuf message for diagnostic dumps (the protobuf JSON mapping with whitespace
// and default values printed), with the values of members that can carry secrets ("password",
// "key", "iv") replaced by "<redacted>", so envelopes can be logged. Empty when the message cannot
// be converted or its JSON form nests deeper than 64 levels. Any thread may call.

#include <string>

#include <google/protobuf/message.h>

namespace norv::router {

std::string to_redacted_json(const google::protobuf::Message& message);

}  // namespace norv::router
