#pragma once
// The payload of one pipe frame: a type tag and a body, each a byte string behind a 4-byte
// big-endian length (the frame's own length is little-endian). The codec gives the tag no
// meaning and never looks into the body. Every function here keeps no state; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norv::ipc {

// The largest encoded message a reader accepts (and the frame limit its pipe connection uses),
// so that a length field from the peer cannot make the reader reserve gigabytes.
inline constexpr std::uint32_t kMaxMessageSize = 64u * 1024 * 1024;

// The size of each length field in a message.
inline constexpr std::uint32_t kLengthSize = 4;

// The tag of a serialized router envelope.
inline constexpr std::string_view kProtobufType = "protobuf";

// The 4-byte big-endian length (the low 32 bits of the size), then the bytes.
std::vector<std::uint8_t> EncodeString(std::string_view bytes);

// The string at the start of `data`: its length, then that many bytes. Empty when fewer bytes
// than the length announces are present. Throws std::invalid_argument for null data.
std::string DecodeString(const std::uint8_t* data, std::uint32_t size);

// The type, then the body, each as EncodeString writes it; empty when either is empty (no valid
// message has an empty part) or when either part is too long for its 32-bit length.
std::vector<std::uint8_t> EncodeMessage(std::string_view type, std::string_view body);

// One tagged message. A plain copyable value.
struct Message {
  Message() = default;
  Message(std::string_view type_tag, std::string body_bytes) : type(type_tag), body(std::move(body_bytes)) {}

  std::vector<std::uint8_t> Serialize() const { return EncodeMessage(type, body); }
  std::string GetBody() const { return body; }

  std::string type;
  std::string body;
};

}  // namespace norv::ipc
