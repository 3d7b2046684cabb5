/*
 * Puts messages into the pipe's two layers and takes them out again. tagged() joins a type name
 * and a body, each behind a big-endian length, and frame() puts a little-endian length before the
 * result, so the two byte orders must be kept apart. On the way in, frame_reader collects bytes
 * until a frame is complete, and untag() splits its payload.
 */
#include "standins/updater_wire.h"

#include <algorithm>

namespace standins::updater {
namespace {

void put_big_endian(bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The caller must have checked that four bytes lie at `at`.
std::uint32_t big_endian_at(const bytes& data, std::size_t at) {
  return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
         std::uint32_t{data[at + 3]};
}

}  // namespace

bytes frame(const bytes& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  bytes out(4 + payload.size());
  // Lowest byte first: a payload of 300 bytes gives 2C 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

bytes tagged(std::string_view type, std::string_view body) {
  bytes out;
  out.reserve(8 + type.size() + body.size());
  put_big_endian(out, static_cast<std::uint32_t>(type.size()));
  out.insert(out.end(), type.begin(), type.end());
  put_big_endian(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<tagged_message> untag(const bytes& payload) {
  if (payload.size() < 4) return std::nullopt;
  const std::uint64_t type_size = big_endian_at(payload, 0);
  // The sums are in 64 bits, so a type length near 2^32 can't wrap past the check.
  if (type_size == 0 || 4 + type_size + 4 > payload.size()) return std::nullopt;
  const std::uint64_t body_size = big_endian_at(payload, 4 + type_size);
  // The lengths must use up the payload exactly; a trailing byte or an empty body is refused.
  if (body_size == 0 || 8 + type_size + body_size != payload.size()) return std::nullopt;
  tagged_message message;
  message.type.assign(payload.begin() + 4, payload.begin() + 4 + static_cast<std::ptrdiff_t>(type_size));
  message.body.assign(payload.begin() + 8 + static_cast<std::ptrdiff_t>(type_size), payload.end());
  return message;
}

bool frame_reader::feed(const std::uint8_t* data, std::size_t size) {
  if (failed_) return false;
  buffer_.insert(buffer_.end(), data, data + size);
  std::size_t at = 0;
  while (buffer_.size() - at >= 4) {
    const std::uint32_t length = std::uint32_t{buffer_[at]} | std::uint32_t{buffer_[at + 1]} << 8 |
                                 std::uint32_t{buffer_[at + 2]} << 16 | std::uint32_t{buffer_[at + 3]} << 24;
    if (length > kMaxFrame) {
      // Permanent: each later feed() returns false, though frames already queued can still be
      // taken.
      failed_ = true;
      buffer_.clear();
      return false;
    }
    // The rest of the frame hasn't come yet; its start stays in buffer_ for the next feed().
    if (buffer_.size() - at - 4 < length) break;
    ready_.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(at + 4),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

std::optional<bytes> frame_reader::next() {
  if (ready_.empty()) return std::nullopt;
  bytes front = std::move(ready_.front());
  ready_.pop_front();
  return front;
}

std::string to_hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(raw.size() * 2);
  for (const char c : raw) {
    // Made unsigned first, as a negative char would index before kDigits.
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace standins::updater
