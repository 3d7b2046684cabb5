/*
 * Works off a stack of texts still to be searched: each key found puts its value on the stack, and
 * the set of seen keys ends cycles such as "{a}" holding "{b}" and "{b}" holding "{a}".
 */
#include "installer/tag_reach.h"

#include <set>
#include <utility>

namespace norv::installer {

std::optional<std::string> first_reached_key(
    std::vector<const std::string*> texts, const tag_map& tags,
    const std::function<bool(const std::string& key, const std::string& value)>& stop) {
  std::set<std::string> seen;
  while (!texts.empty()) {
    const std::string& text = *texts.back();
    texts.pop_back();
    for (const auto& [key, value] : tags) {
      if (key.empty() || seen.count(key) != 0 || text.find(key) == std::string::npos) continue;
      if (stop(key, value)) return key;
      seen.insert(key);
      texts.push_back(&value);
    }
  }
  return std::nullopt;
}

}  // namespace norv::installer
