/*
 * Writes byte strings behind a length field and reads them back. Both encoders append through one
 * helper, so each half of a message has the layout of a single string, and a message is read by
 * decoding twice, the second time from where the first string ended.
 */
#include "ipc/ipc/message.h"

#include <limits>
#include <stdexcept>

#include "ipc/ipc/big_endian.h"

namespace norv::ipc {
namespace {

void AppendString(std::vector<std::uint8_t>& out, std::string_view bytes) {
  AppendBigEndian32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> EncodeString(std::string_view bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(kLengthSize + bytes.size());
  AppendString(out, bytes);
  return out;
}

std::string DecodeString(const std::uint8_t* data, std::uint32_t size) {
  if (!data) throw std::invalid_argument("Buffer null pointer");
  // Tested first, or the subtraction below would wrap around: 3 - 4 gives 4294967295.
  if (size < kLengthSize) return {};
  const std::uint32_t length = ReadBigEndian32(data);
  if (length > size - kLengthSize) return {};
  return std::string(reinterpret_cast<const char*>(data + kLengthSize), length);
}

std::vector<std::uint8_t> EncodeMessage(std::string_view type, std::string_view body) {
  constexpr auto kMaxPart = std::numeric_limits<std::uint32_t>::max();
  // A larger size would be cut to 32 bits by the cast in AppendString.
  if (type.empty() || body.empty() || type.size() > kMaxPart || body.size() > kMaxPart) return {};
  std::vector<std::uint8_t> out;
  out.reserve(2 * kLengthSize + type.size() + body.size());
  AppendString(out, type);
  AppendString(out, body);
  return out;
}

}  // namespace norv::ipc
