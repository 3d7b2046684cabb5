#pragma once
// The private names the plug-in installer draws in host folders (staging folders, folders set
// aside for removal, temporary file copies): a fixed prefix and random lower-case hexadecimal
// digits (norv::filesystem::unique_path). A clean-up takes a name for one of its own only when it
// has exactly that form. No state; any thread.

#include <cstddef>
#include <string_view>

namespace copy_into_place {

// Whether `name` is `prefix` followed by exactly `digits` lower-case hexadecimal digits.
inline bool IsRandomName(std::string_view name, std::string_view prefix, std::size_t digits) noexcept {
  if (name.size() != prefix.size() + digits || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace copy_into_place
