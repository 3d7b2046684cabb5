/*
 * Each operation locks just for its one map access. A snapshot copies the map but shares the
 * prototype messages, and later adds do not show in it.
 */
#include "router/updater_route_table.h"

namespace norv::router {

void updater_route_table::add(std::int32_t verb, const std::string& path, prototype_ptr prototype) {
  std::lock_guard lock(_mutex);
  _entries.try_emplace(key{verb, path}, std::move(prototype));
}

updater_route_table::entries updater_route_table::snapshot() const {
  std::lock_guard lock(_mutex);
  return _entries;
}

bool updater_route_table::contains(std::int32_t verb, const std::string& path) const {
  std::lock_guard lock(_mutex);
  return _entries.count(key{verb, path}) != 0;
}

}  // namespace norv::router
