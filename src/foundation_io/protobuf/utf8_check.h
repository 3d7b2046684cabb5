#pragma once
// Whether every text of a protobuf message (string fields, repeated or not, map keys and values,
// at any depth) is valid UTF-8. The protobuf JSON printer silently writes such a text as "", so a
// record file writer asks this first and refuses to lose the text. Bytes fields are not text.
// Pure; any thread for distinct messages.

#include <google/protobuf/message.h>

namespace norv::util::protobuf {

bool holds_only_valid_utf8(const google::protobuf::Message& message);

}  // namespace norv::util::protobuf
