#pragma once
// The updater stand-in's own reading and writing of the pipe's bytes, written apart from the
// product's codec so that a fault in either shows against the other: a frame is a 4-byte
// little-endian length and its payload; a payload is a type and a body, each behind a 4-byte
// big-endian length. Plain functions and a reader without locks; any thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standins::updater {

using bytes = std::vector<std::uint8_t>;

// The largest frame the stand-in reads (the product's limit too).
inline constexpr std::uint32_t kMaxFrame = 64u * 1024 * 1024;

// A 4-byte little-endian length, then `payload`.
bytes frame(const bytes& payload);
// A payload of one tagged message: big-endian type length, type, big-endian body length, body.
bytes tagged(std::string_view type, std::string_view body);
// The type and body of a tagged payload, when it holds exactly one well-formed message.
struct tagged_message {
  std::string type;
  std::string body;
};
std::optional<tagged_message> untag(const bytes& payload);

// Cuts a byte stream into frame payloads.
class frame_reader {
 public:
  // Appends received bytes; false once a frame announced more than kMaxFrame bytes (the reader
  // then keeps nothing and refuses further bytes: the stream is out of step).
  bool feed(const std::uint8_t* data, std::size_t size);
  // The next complete payload, if any.
  std::optional<bytes> next();

 private:
  bytes buffer_;
  std::deque<bytes> ready_;
  bool failed_ = false;
};

std::string to_hex(std::string_view raw);

}  // namespace standins::updater
