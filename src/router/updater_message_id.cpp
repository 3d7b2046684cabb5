/*
 * Hands out message ids from an atomic counter and parses ids from text, reporting bad input by an
 * empty result, not an exception.
 */
#include "router/updater_message_id.h"

#include <atomic>
#include <limits>

namespace norv::router {

namespace {
std::atomic<std::uint64_t> last_message_id{0};
}  // namespace

std::uint64_t next_updater_message_id() noexcept {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because the atomic
  // increment alone makes ids unique; it publishes no other data.
  return last_message_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<std::uint64_t> parse_updater_message_id(std::string_view text) noexcept {
  constexpr std::size_t kMaxDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;  // 20
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 gives the limit (max - 5) / 10 =
    // 1844674407370955161 and passes; a final 6 gives ...160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace norv::router
