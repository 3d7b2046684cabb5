#pragma once
// The COPY address cache of RFC 3284 (section 5.3) with the default sizes: 4 near slots and
// 3 * 256 same slots. Reset at the start of every window. Owned by one decoder.

#include <array>
#include <cstdint>
#include <optional>

namespace standins::vcdiff {

class AddressCache {
 public:
  static constexpr unsigned kNear = 4;
  static constexpr unsigned kSame = 3;
  static constexpr unsigned kModes = 2 + kNear + kSame;

  void reset() {
    near_.fill(0);
    same_.fill(0);
    next_near_ = 0;
  }

  static bool is_same_mode(unsigned mode) { return mode >= 2 + kNear; }

  // The address for `mode` given its encoded value (a byte for same modes) and the current
  // position `here`; nullopt when it is not below `here`. Records the address in the cache.
  std::optional<std::uint64_t> decode(unsigned mode, std::uint64_t value, std::uint64_t here) {
    std::uint64_t address;
    if (mode == 0) {
      address = value;
    } else if (mode == 1) {
      if (value > here) return std::nullopt;
      address = here - value;
    } else if (mode < 2 + kNear) {
      address = near_[mode - 2] + value;
      if (address < value) return std::nullopt;  // wrapped
    } else {
      address = same_[(mode - 2 - kNear) * 256 + value];
    }
    if (address >= here) return std::nullopt;
    near_[next_near_] = address;
    next_near_ = (next_near_ + 1) % kNear;
    same_[address % (kSame * 256)] = address;
    return address;
  }

 private:
  std::array<std::uint64_t, kNear> near_{};
  std::array<std::uint64_t, kSame * 256> same_{};
  unsigned next_near_ = 0;
};

}  // namespace standins::vcdiff
