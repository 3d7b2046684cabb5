#pragma once
// The path placeholders of installation descriptions ("{backend_root}" and the rest) and their
// expansion. A map belongs to the caller that built it and may be extended ("{depot}").

#include <map>
#include <string>

namespace norv::paths {

using placeholder_map_t = std::map<std::string, std::string>;

// The nine placeholders with their values computed now.
placeholder_map_t placeholder_map();

// Replaces every occurrence of each key (case-sensitive, keys in ascending order) with its
// value. The search resumes after each inserted value, so a value that holds its own key (or
// forms it with the text around it) is inserted once and never expanded again.
std::string expand_placeholders(const std::string& text, const placeholder_map_t& map);

}  // namespace norv::paths
