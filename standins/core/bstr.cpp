/*
 * Allocates, measures and frees UTF-16 strings that carry their length in front. A block from
 * malloc holds a 32-bit byte count, the text and a NUL, and the caller gets a pointer to the text.
 * Measuring and freeing step back over the count, so they take only null or a pointer these
 * allocators returned.
 */
#include "win/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace win {
namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = 0;
  while (text[length] != u'\0') ++length;
  // Checked before the cast, which would cut a longer length down to its low 32 bits.
  if (length > std::numeric_limits<std::uint32_t>::max() / sizeof(OLECHAR)) return nullptr;
  return SysAllocStringLen(text, static_cast<std::uint32_t>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length) {
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
  // The prefix counts bytes, not characters: 0x80000000 two-byte units would need 0x100000000, one
  // more than it can hold.
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const auto prefix = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &prefix, kPrefix);
  auto* units = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text != nullptr)
    std::memcpy(units, text, bytes);
  else
    std::memset(units, 0, bytes);
  // The terminator has its own unit in the allocation and is not counted in the prefix.
  units[length] = u'\0';
  return units;
}

std::uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
  return bytes / sizeof(OLECHAR);
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

}  // namespace win
