#pragma once
// Glob matching for fault-point specs and proxy bypass lists: "*" matches any run of characters
// (separators included), "?" any one character, every other character itself; there are no
// classes and no escapes, so a registry key's backslashes are plain characters. Runs in
// O(pattern x text) time at worst.

#include <string_view>

namespace standins {

// Whether `text` matches `pattern`; with `fold_case`, ASCII letters match either case.
bool glob_match(std::string_view pattern, std::string_view text, bool fold_case) noexcept;

}  // namespace standins
