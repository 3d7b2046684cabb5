/*
 * Converts between a 32-bit value and four bytes, highest byte first, whatever the host's byte
 * order.
 */
#pragma once
// The 32-bit big-endian length fields of the IPC codec.

#include <cstdint>
#include <vector>

namespace norv::ipc {

// Needs four readable bytes at `data`; 00 00 01 02 reads as 258.
inline std::uint32_t ReadBigEndian32(const std::uint8_t* data) {
  return std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
}

inline void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.insert(out.end(), {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                         static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

}  // namespace norv::ipc
