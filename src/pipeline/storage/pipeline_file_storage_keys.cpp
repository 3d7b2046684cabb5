// keys.json: the content keys of every access group in one key map, merged by last_modified.

#include <exception>

#include <nlohmann/json.hpp>

#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/file_functions.h"
#include "standins/bounded_json.h"

namespace norv::pipeline {

namespace protobuf = norv::util::protobuf;
using ReaderLockGuard = utils::threading::ReaderLockGuard;
using WriterLockGuard = utils::threading::WriterLockGuard;

// Keys from the file are merged into those in memory, not put in their place, so a newer key
// already held survives. A failed read leaves the map as it was. No lock is taken here.
void pipeline_file_storage::_load_keys() {
  NORV_LOG_DEBUG("Starting to load keys from file.");
  updates::AccessGroup stored;
  if (!protobuf::proto_from_json_file(keys_file_.path(), stored, /*ignore_unknown_fields=*/true, false)) {
    NORV_LOG_ERROR("Failed to load keys from file: %s", keys_file_.path().c_str());
    return;
  }
  NORV_LOG_DEBUG("Successfully loaded keys from file: %s", keys_file_.path().c_str());
  _add_keys(stored);
}

void pipeline_file_storage::_add_keys(const updates::AccessGroup& group) {
  NORV_LOG_DEBUG("Starting to add/update keys in the storage.");
  // Keys of all groups share the map: a key replaces a stored one of the same name unless the
  // stored one is newer. The group's own name and time stamp are not used.
  for (const auto& key : group.keys()) {
    const auto stored = keys_.find(key.name());
    // Equal stamps replace: with 5 stored, an incoming 5 or 6 is taken and a 4 is skipped. For the
    // same reason, the later of two equally old keys within one group wins.
    if (stored != keys_.end() && stored->second.last_modified() > key.last_modified()) continue;
    NORV_LOG_DEBUG("Adding new key '%s'.", key.name().c_str());
    keys_[key.name()] = key;
  }
  NORV_LOG_DEBUG("Finished adding/updating keys.");
}

// Callers hold the writer lock. The whole map is written each time, as one record whose own name
// and time stamp stay unset. A failure is logged and not returned, so memory keeps the change.
void pipeline_file_storage::_save_keys() {
  NORV_LOG_DEBUG("Starting to save keys.");
  updates::AccessGroup all;
  for (const auto& [name, key] : keys_) *all.add_keys() = key;
  bool saved = false;
  try {
    saved = keys_file_.save(protobuf::to_json(all, /*always_print_primitive_fields=*/true).dump(2));
  } catch (const std::exception&) {
    saved = false;
  }
  if (!saved) {
    NORV_LOG_ERROR("Failed to store pipeline keys to '%s'!", keys_file_.path().c_str());
    return;
  }
  NORV_LOG_INFO("Successfully saved keys to '%s'.", keys_file_.path().c_str());
}

// Returns a copy, made while the lock is held, so a later merge or clear does not affect it.
updates::Key pipeline_file_storage::get_key(const std::string& key_name) const {
  ReaderLockGuard guard(lock_);
  const auto found = keys_.find(key_name);
  if (found == keys_.end()) throw key_not_found(key_name);
  return found->second;
}

// Memory is asked first, and the file is read when it holds no keys. Nothing is loaded here: false
// can mean that the keys are still just in the file. A file that cannot be parsed counts as
// missing.
bool pipeline_file_storage::are_keys_json_missing() const {
  ReaderLockGuard guard(lock_);
  if (!keys_.empty()) {
    NORV_LOG_DEBUG("Keys are already loaded, not missing.");
    return false;
  }
  const std::string text = norv::util::platform::read_file_content(keys_file_.path());
  if (text.empty()) {
    NORV_LOG_DEBUG("keys.json content is either not available or empty.");
    return true;
  }
  std::string refused;
  const auto document = standins::bounded_json::parse(text, &refused);
  if (!document) {
    NORV_LOG_ERROR("Failed to parse keys.json file: %s!", refused.c_str());
    return true;
  }
  if (!document->is_object()) return true;
  const auto keys = document->find("keys");
  // An empty list counts as missing, like an absent member.
  if (keys == document->end() || (keys->is_array() && keys->empty())) return true;
  NORV_LOG_DEBUG("keys.json has valid keys and reloaded.");
  return false;
}

void pipeline_file_storage::add_keys(const updates::AccessGroup& group) {
  NORV_LOG_DEBUG("pipeline_file_storage: adding keys.");
  WriterLockGuard guard(lock_);
  // Merging and saving share one lock, so no other writer can change the map in between.
  _add_keys(group);
  _save_keys();  // also when no key changed
}

void pipeline_file_storage::clear_keys() {
  NORV_LOG_DEBUG("pipeline_file_storage: starting to clear keys.");
  WriterLockGuard guard(lock_);
  keys_.clear();
  // Saves the empty map over the old file instead of deleting it, so the old keys do not return at
  // the next load.
  _save_keys();
}

}  // namespace norv::pipeline
