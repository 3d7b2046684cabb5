#pragma once
// The JSON forms of the schema records that are stored in files and exchanged with servers.
//
// Written form: member names in lowerCamelCase, enum values by name (a number the enum does not
// name stays a number), every singular scalar, string and enum printed even at its default, empty
// lists as [], 64-bit integers as decimal strings and bytes as base64; an absent sub-record is left
// out. Read form: lowerCamelCase and the schema's own names are both accepted, enum values by their
// exact name or by number; the caller chooses whether members the schema does not know are skipped
// or make the text invalid.
//
// Free functions without state; any thread may call them.

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <string>
#include <string_view>

namespace norv::protocol::json {

enum class Layout { compact, indented };
enum class UnknownMembers { reject, skip };

google::protobuf::util::JsonPrintOptions StoredPrintOptions(Layout layout);
google::protobuf::util::JsonParseOptions StoredParseOptions(UnknownMembers unknown);

// The record in the written form. Throws std::runtime_error when the record cannot be printed
// (only an Any whose type is not registered does that).
std::string ToJson(const google::protobuf::Message& record, Layout layout);

// Fills `record` from `text` in the read form. On failure `record` is left as it was and, when
// `error` is given, the converter's message is stored there.
bool FromJson(std::string_view text, google::protobuf::Message& record, UnknownMembers unknown,
              std::string* error = nullptr);

}  // namespace norv::protocol::json
