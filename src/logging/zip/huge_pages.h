#pragma once
// A hint for the large buffers of the ZIP code (an archive, an entry's content): such a buffer is
// first touched page by page as it is written, and asking for huge pages where the kernel offers
// them on request turns thousands of page faults into a few. Only a hint: where the kernel
// declines, nothing changes. Any thread; the caller owns the buffer.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace norv::zip {

inline void PreferHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace norv::zip
