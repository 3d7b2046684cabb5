#pragma once
// Text handed to the platform when a process starts (private to the Process sources): strict
// UTF-8 to wide conversion, where text that is not valid UTF-8 throws
// std::range_error("bad conversion") so nothing starts with a mangled path or argument, and the
// entries of an environment block. Any thread.

#include <stdexcept>
#include <string>
#include <vector>

#include "standins/utf.h"

namespace norv::platform::detail {

inline std::wstring strict_wide(const std::string& text) {
  auto wide = standins::utf::to_wide(text);
  if (!wide) throw std::range_error("bad conversion");
  return std::move(*wide);
}

// The "NAME=value" entries of a block (each ended by a NUL, an empty one ends the block).
inline std::vector<std::string> block_entries(const std::wstring& block) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < block.size() && block[at] != L'\0') {
    const std::size_t end = block.find(L'\0', at);
    const std::size_t stop = end == std::wstring::npos ? block.size() : end;
    if (auto utf8 = standins::utf::to_utf8(std::wstring_view(block).substr(at, stop - at)))
      entries.push_back(std::move(*utf8));
    at = stop + 1;
  }
  return entries;
}

}  // namespace norv::platform::detail
