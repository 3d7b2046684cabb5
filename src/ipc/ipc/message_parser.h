#pragma once
// Cuts the bytes of received frames back into IPC messages (ipc/ipc/message.h). A message may
// span deliveries and one delivery may hold several; bytes of an incomplete message wait in the
// buffer for the next delivery.
//
// A stream that can never yield a message again is a protocol error: a complete length field of
// zero (no valid message has an empty part) or a message larger than the limit. Feed then throws
// ProtocolError, drops the buffered bytes and refuses every later delivery until Reset, because
// the bytes after such a point cannot be trusted to start a message; the owner closes the
// connection. The buffer thus never holds more than one incomplete message below the limit.
//
// No lock: the owner serializes feeding and taking messages.

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ipc/ipc/message.h"

namespace norv::ipc {

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessageParser {
 public:
  explicit MessageParser(std::uint32_t max_message_size = kMaxMessageSize)
      : max_message_size_(max_message_size) {}

  // Queues every message that the buffered bytes and `delivery` complete; true when at least one
  // was queued. An empty delivery changes nothing. Throws ProtocolError (see above); messages
  // queued before the error stay queued.
  bool Feed(const std::vector<std::uint8_t>& delivery);

  // The message at `data` when all of it is present, with `remaining` reduced by its size; else
  // null and `remaining` unchanged. Throws ProtocolError for a zero or oversize length.
  std::unique_ptr<Message> MakeMessage(const std::uint8_t* data, std::uint32_t& remaining) const;

  // The oldest parsed message, handed over; null when none is queued.
  std::unique_ptr<Message> TakeFront();
  std::size_t QueuedCount() const { return queue_.size(); }

  // The bytes waiting for the rest of their message.
  std::size_t BufferedSize() const { return buffer_.size(); }

  // Forgets buffered bytes and a protocol error, for a new stream. Queued messages stay.
  void Reset();

 private:
  std::uint32_t max_message_size_;
  bool failed_ = false;
  std::vector<std::uint8_t> buffer_;
  std::deque<std::unique_ptr<Message>> queue_;
};

}  // namespace norv::ipc
