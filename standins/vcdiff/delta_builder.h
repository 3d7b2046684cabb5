#pragma once
// Test helper: writes VCDIFF deltas byte by byte, so that tests can state exactly which header
// fields, sections and instructions a delta holds (including wrong ones).

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace standins::vcdiff::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_integer(Bytes& out, std::uint64_t value) {
  std::uint8_t digits[10];
  int n = 0;
  do {
    digits[n++] = value & 0x7F;
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(digits[--n] | 0x80);
  out.push_back(digits[0]);
}

inline Bytes file_header(std::uint8_t indicator = 0) { return {0xD6, 0xC3, 0xC4, 0x00, indicator}; }

struct Window {
  std::uint8_t indicator = 0;
  std::uint64_t segment_length = 0, segment_position = 0;
  std::uint64_t target_length = 0;
  std::uint8_t delta_indicator = 0;
  Bytes data, instructions, addresses;
  int delta_length_adjustment = 0;  // to write a wrong delta encoding length

  void append_to(Bytes& out) const {
    out.push_back(indicator);
    if (indicator & 0x03) {
      put_integer(out, segment_length);
      put_integer(out, segment_position);
    }
    Bytes body;
    put_integer(body, target_length);
    body.push_back(delta_indicator);
    put_integer(body, data.size());
    put_integer(body, instructions.size());
    put_integer(body, addresses.size());
    if (indicator & 0x04) body.insert(body.end(), {0, 0, 0, 0});
    body.insert(body.end(), data.begin(), data.end());
    body.insert(body.end(), instructions.begin(), instructions.end());
    body.insert(body.end(), addresses.begin(), addresses.end());
    put_integer(out, body.size() + delta_length_adjustment);
    out.insert(out.end(), body.begin(), body.end());
  }
};

inline Bytes delta(std::initializer_list<Window> windows, std::uint8_t header_indicator = 0) {
  Bytes out = file_header(header_indicator);
  for (const Window& w : windows) w.append_to(out);
  return out;
}

// Opcodes of the default code table used by the tests.
inline constexpr std::uint8_t kRunExplicit = 0;  // RUN, size follows
inline constexpr std::uint8_t kAddExplicit = 1;  // ADD, size follows
inline constexpr std::uint8_t kCopySelf = 19;    // COPY mode SELF, size follows
inline constexpr std::uint8_t kCopyHere = 35;    // COPY mode HERE, size follows

}  // namespace standins::vcdiff::testing
