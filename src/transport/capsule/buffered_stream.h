#pragma once
// The base of the pull-based capsule streams. A stream owns one byte vector, its current block;
// next() makes the next block available there and says whether it made one. Transforms hold their
// upstream stream by a shared pointer and pull from it in their own next(), so a chain is read by
// pulling its last stream until it reports false.
//
// A stream and its chain belong to one thread at a time; nothing here takes a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace norv::pipeline {

// An allocator that leaves new elements of a resize uninitialised: every block is written (by
// fread, the cipher or the decoder) before it is read, so zero-filling megabytes per step would be
// wasted work.
template <typename T>
class uninitialized_allocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* element) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(element)) U;
  }
  template <typename U, typename... Args>
  void construct(U* element, Args&&... args) {
    ::new (static_cast<void*>(element)) U(std::forward<Args>(args)...);
  }
};

// The block of a stream.
using byte_buffer = std::vector<std::uint8_t, uninitialized_allocator<std::uint8_t>>;

class buffered_stream {
 public:
  // The size every stream of the capsule code starts with.
  static constexpr std::size_t k_default_size = 1 << 20;

  // The block starts with `size` bytes of room.
  explicit buffered_stream(std::size_t size) : buffer_(size) {}
  virtual ~buffered_stream() = default;
  buffered_stream(const buffered_stream&) = delete;
  buffered_stream& operator=(const buffered_stream&) = delete;

  // Makes the next block available in buffer(); false when no block was made.
  virtual bool next() = 0;

  byte_buffer& buffer() { return buffer_; }
  const byte_buffer& buffer() const { return buffer_; }

 protected:
  byte_buffer buffer_;
};

}  // namespace norv::pipeline
