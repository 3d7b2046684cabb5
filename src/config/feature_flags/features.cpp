/*
 * Keeps flags in a map behind one mutex, and on creating the store gives the path code a callback
 * into it.
 */
#include "config/feature_flags/features.h"

#include "platform/paths/paths.h"

namespace norv::util::feature_flags {

features& features::create_if_absent() {
  if (auto* existing = instance()) return *existing;
  auto& created = create();
  // The application paths ask a flag too, but stand below the store: hand them the lookup.
  norv::paths::set_feature_flag_reader([](const std::string& name, bool default_value) {
    // Looked up afresh on each call, since the callback can outlive the store; after destroy it
    // answers with the caller's default.
    const auto* store = instance();
    return store ? store->is_enabled(name, default_value) : default_value;
  });
  return created;
}

void features::set(const std::string& name, bool value) {
  std::lock_guard guard(lock_);
  flags_[name] = value;
}

bool features::is_enabled(const std::string& name, bool default_value) const {
  std::lock_guard guard(lock_);
  const auto it = flags_.find(name);
  return it == flags_.end() ? default_value : it->second;
}

bool features::contains(const std::string& name) const {
  std::lock_guard guard(lock_);
  return flags_.contains(name);
}

// Copies the map under the lock, so callers can walk the result while other threads set flags.
features::flag_map features::get_all() const {
  std::lock_guard guard(lock_);
  return flags_;
}

}  // namespace norv::util::feature_flags
