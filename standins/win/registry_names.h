#pragma once
// Key and value names of the stand-in registry: folding for case-free comparison, the split of
// a key path into elements and the limits on names. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace standins::registry {

// One element of a key path: the name as written and its folded form (both UTF-8).
struct Element {
  std::string name;
  std::string fold;
};

// Simple upper case per code point, as the registry compares names.
std::string fold_name(std::string_view utf8);

// The elements of a key path relative to an open key ("A\B\C"; null or "" gives none).
// ERROR_BAD_PATHNAME for a leading or doubled backslash, ERROR_INVALID_PARAMETER for an element
// over 255 UTF-16 units or text that is not valid Unicode. One trailing backslash is allowed.
win::DWORD split_key_path(const wchar_t* path, std::vector<Element>& elements);

// A value name as UTF-8 (null gives the default value ""); nullopt when it is too long or not
// valid Unicode.
std::optional<Element> value_name(const wchar_t* name);

}  // namespace standins::registry
