#pragma once
// Bounds-checked reading of bytes and RFC 3284 variable-length integers (base 128, most
// significant digit first, high bit set on all but the last byte) from a byte range.

#include <cstddef>
#include <cstdint>

namespace standins::vcdiff {

enum class ReadResult { ok, incomplete, overflow };

class ByteReader {
 public:
  ByteReader(const std::uint8_t* begin, const std::uint8_t* end) : pos_(begin), end_(end) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  const std::uint8_t* position() const { return pos_; }

  ReadResult byte(std::uint8_t& out) {
    if (pos_ == end_) return ReadResult::incomplete;
    out = *pos_++;
    return ReadResult::ok;
  }

  ReadResult integer(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (const std::uint8_t* p = pos_; p != end_; ++p) {
      if (value >> 57) return ReadResult::overflow;  // another 7 bits would not fit
      value = (value << 7) | (*p & 0x7F);
      if ((*p & 0x80) == 0) {
        pos_ = p + 1;
        out = value;
        return ReadResult::ok;
      }
    }
    return ReadResult::incomplete;
  }

  ReadResult skip(std::uint64_t n) {
    if (n > remaining()) return ReadResult::incomplete;
    pos_ += n;
    return ReadResult::ok;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

}  // namespace standins::vcdiff
