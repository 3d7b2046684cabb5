/*
 * Looks the number up in the protobuf enum descriptor, which returns null for unknown values.
 */
#include "router/verb_name.h"

#include "norv/common_protocol/message.pb.h"

namespace norv::router {

std::string verb_name(int verb) {
  const auto* value = norv::protocol::Message_Verb_descriptor()->FindValueByNumber(verb);
  return value ? value->name() : std::string();
}

}  // namespace norv::router
