#pragma once
// The router envelope (norv.protocol.Message) as the updater stand-in reads and writes it, on
// its own: the protobuf wire format of the envelope's six fields written out by hand, so that
// the stand-in needs none of the product's generated code and a fault in that code shows
// against it. Unknown fields are skipped as the wire format allows. Plain values and functions;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standins::updater {

// Verb numbers and the result code the stand-in uses, as the envelope's schema gives them.
enum verb : std::int32_t { GET = 1, SET = 2, BROADCAST = 3, REMOVE = 4, SUBSCRIBE = 5, UNSUBSCRIBE = 6, OPTIONS = 7 };
inline constexpr std::int32_t kSuccess = 1;

struct envelope {
  struct result_field {
    std::int32_t code = 0;
    std::string what;
  };
  struct any_field {
    std::string type_url;
    std::string value;
  };

  std::string msg_id;  // field 1
  std::int32_t verb = 0;  // field 2
  std::string path;    // field 3
  std::string origin;  // field 4
  std::optional<result_field> result;  // field 5
  std::optional<any_field> payload;    // field 6
};

std::string encode(const envelope& message);
// Nothing when `bytes` is not a well-formed envelope.
std::optional<envelope> decode(std::string_view bytes);
// "GET", "SET", ... ; the number as text for any other value.
std::string verb_name(std::int32_t verb);

}  // namespace standins::updater
