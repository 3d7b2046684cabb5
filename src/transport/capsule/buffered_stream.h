#pragma once
// The base of the pull-based capsule streams. A stream owns one byte vector, its current block;
// next() makes the next block available there and says whether it made one. Transforms hold their
// upstream stream by a shared pointer and pull from it in their own next(), so a chain is read by
// pulling its last stream until it reports false.
//
// A stream and its chain belong to one thread at a time; nothing here takes a lock.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norv::pipeline {

class buffered_stream {
 public:
  // The size every stream of the capsule code starts with.
  static constexpr std::size_t k_default_size = 1 << 20;

  explicit buffered_stream(std::size_t size) : buffer_(size) {}
  virtual ~buffered_stream() = default;
  buffered_stream(const buffered_stream&) = delete;
  buffered_stream& operator=(const buffered_stream&) = delete;

  // Makes the next block available in buffer(); false when no block was made.
  virtual bool next() = 0;

  std::vector<std::uint8_t>& buffer() { return buffer_; }
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }

 protected:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace norv::pipeline
