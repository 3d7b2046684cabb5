#pragma once
// Which keys of a tag map the expansion of some texts brings in: the keys that occur in the
// texts, and in turn those that occur in the texts those keys bring in (expansion inserts a value
// that may itself hold a key). Each key is visited once, so the walk ends for any map; a key whose
// occurrence only appears after its turn in the expansion still counts, so that nothing reached is
// missed.
//
// Stateless; any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer/path_expansion.h"

namespace norv::installer {

// Walks the keys of `tags` reached from `texts` and calls `stop` with each key and its text; the
// first key for which it returns true ends the walk and is returned (its text is not walked).
// Nothing when no reached key stops it.
std::optional<std::string> first_reached_key(
    std::vector<const std::string*> texts, const tag_map& tags,
    const std::function<bool(const std::string& key, const std::string& value)>& stop);

}  // namespace norv::installer
