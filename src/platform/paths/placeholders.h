#pragma once
// The path placeholders of installation descriptions ("{backend_root}" and the rest) and their
// expansion. A map belongs to the caller that built it and may be extended ("{depot}").

#include <map>
#include <string>
#include <string_view>

namespace norv::paths {

using placeholder_map_t = std::map<std::string, std::string>;

// The nine placeholders with their values computed now.
placeholder_map_t placeholder_map();

// Whether `key` is one whole placeholder: "{", one or more ASCII letters, digits or "_", "}".
bool is_placeholder_key(std::string_view key);

// Replaces every occurrence of each key (case-sensitive, keys in ascending order) with its
// value. The search resumes after each inserted value, so a value that holds its own key (or
// forms it with the text around it) is inserted once and never expanded again. Only keys that are
// whole placeholders replace anything: any other key would rewrite the text itself (a file name
// of the description) or the start of a longer placeholder ("{backend_root" sorts before
// "{backend_root}" and would replace its beginning).
std::string expand_placeholders(const std::string& text, const placeholder_map_t& map);

}  // namespace norv::paths
