/*
 * Collects delivered bytes in one buffer and cuts complete messages off its front into a queue,
 * which the owner empties oldest first. Feed drives the loop; MakeMessage judges whether the front
 * is whole, incomplete or invalid and reports what it consumed by lowering the count it was given.
 */
#include "ipc/ipc/message_parser.h"

#include <cstring>
#include <limits>
#include <string>

#include "ipc/ipc/big_endian.h"

namespace norv::ipc {

std::unique_ptr<Message> MessageParser::MakeMessage(const std::uint8_t* data,
                                                    std::uint32_t& remaining) const {
  if (remaining < kLengthSize) return nullptr;
  const std::uint32_t type_size = ReadBigEndian32(data);
  if (type_size == 0) throw ProtocolError("IPC message with an empty type");
  // The smallest message with this type: both lengths and one body byte.
  if (std::uint64_t{type_size} + 2 * kLengthSize + 1 > max_message_size_) {
    throw ProtocolError("IPC message type longer than the limit");
  }
  // Cannot overflow, since the test above keeps type_size + 9 within a 32-bit limit.
  const std::uint32_t body_offset = kLengthSize + type_size;
  // The order matters: the second subtraction cannot wrap once the first test has shown that the
  // whole type is present.
  if (remaining - kLengthSize < type_size || remaining - body_offset < kLengthSize) return nullptr;
  const std::uint32_t body_size = ReadBigEndian32(data + body_offset);
  if (body_size == 0) throw ProtocolError("IPC message with an empty body");
  const std::uint64_t message_size = std::uint64_t{body_offset} + kLengthSize + body_size;
  // Tested before completeness, so an oversize message fails on its length field instead of
  // filling the buffer while it arrives.
  if (message_size > max_message_size_) throw ProtocolError("IPC message larger than the limit");
  if (message_size > remaining) return nullptr;
  auto message = std::make_unique<Message>(DecodeString(data, remaining),
                                           DecodeString(data + body_offset, remaining - body_offset));
  remaining -= static_cast<std::uint32_t>(message_size);
  return message;
}

bool MessageParser::Feed(const std::vector<std::uint8_t>& delivery) {
  if (delivery.empty()) return false;
  if (failed_) throw ProtocolError("IPC stream already out of step");
  if (buffer_.size() + delivery.size() > std::numeric_limits<std::uint32_t>::max()) {
    failed_ = true;
    buffer_.clear();
    throw ProtocolError("IPC delivery too large");
  }
  buffer_.insert(buffer_.end(), delivery.begin(), delivery.end());

  auto remaining = static_cast<std::uint32_t>(buffer_.size());
  const std::uint8_t* position = buffer_.data();
  int parsed = 0;
  try {
    while (remaining > 0) {
      const std::uint32_t before = remaining;
      auto message = MakeMessage(position, remaining);
      // A message that consumed nothing would make this loop endless.
      if (message ? remaining >= before : remaining > before) {
        throw std::runtime_error("MakeMessage returned invalid size!");
      }
      if (!message) break;
      queue_.push_back(std::move(message));
      ++parsed;
      position += before - remaining;
    }
  } catch (const ProtocolError&) {
    failed_ = true;
    buffer_.clear();
    throw;
  }
  // The unread tail may overlap its new place, hence memmove. With 20 bytes buffered and a 15-byte
  // message parsed, 5 bytes move to the front and stay.
  std::memmove(buffer_.data(), position, remaining);
  buffer_.resize(remaining);
  return parsed > 0;
}

std::unique_ptr<Message> MessageParser::TakeFront() {
  if (queue_.empty()) return nullptr;
  auto front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

void MessageParser::Reset() {
  failed_ = false;
  buffer_.clear();
}

}  // namespace norv::ipc
