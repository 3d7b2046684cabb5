// groups.json: the application groups, the additional groups and the build groups, saved
// together after every change. Group uuids that do not parse are never written and are dropped
// (logged and reported) when read.

#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "crash_reporting/sentry.h"
#include "foundation/filesystem/operations.h"
#include "foundation/uuid/uuid.h"
#include "logging/log.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/file_functions.h"
#include "standins/bounded_json.h"

namespace norv::pipeline {

using ReaderLockGuard = utils::threading::ReaderLockGuard;
using WriterLockGuard = utils::threading::WriterLockGuard;
using json = nlohmann::json;

namespace {

// The UuidV4 constructor does the checking: a std::exception from it means the text does not
// parse. The parsed value itself is thrown away, so callers keep using the string as it was
// written.
bool is_valid_uuid(const std::string& uuid) {
  try {
    utils::uuid::UuidV4 parsed(uuid);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A JSON number as unsigned 64-bit: integers as the JSON library converts them, floating-point
// numbers truncated toward zero and kept within range (a cast out of range would be undefined).
// Anything else, booleans included, is the library's type error.
std::uint64_t last_modified_of(const json& value) {
  // This check comes before any conversion because the library would turn true into 1 without
  // complaint.
  if (!value.is_number())
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                   &value);
  // A negative integer wraps as in a C++ cast, so -1 becomes 18446744073709551615. The clamping
  // below applies to floating-point numbers alone.
  if (!value.is_number_float()) return value.get<std::uint64_t>();
  const double number = value.get<double>();
  // The negated comparison sends NaN here too, along with zero and negative numbers; 12.9 goes on
  // to the cast and becomes 12.
  if (!(number > 0)) return 0;
  // The bound is 2^64, which a double holds exactly. The largest 64-bit integer, 2^64 - 1, has no
  // exact double, so it could not serve as the limit. The next double below the bound is 2^64 -
  // 2048, which the cast can hold.
  if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

// A missing member yields a reference to a shared null instead of a failed lookup, so the
// conversion in the caller raises the usual type error ("... but is null"). Otherwise the result
// refers into the object and must not outlive it.
const json& member_or_null(const json& object, const char* name) {
  static const json null_value;
  const auto found = object.find(name);
  return found == object.end() ? null_value : *found;
}

}  // namespace

// Reading and writing both report through here. The finished text is passed as an argument of
// "%s", not as the format, because the uuid may come from the file and could contain percent
// signs.
void log_and_report_invalid_uuid(const std::string& uuid) {
  const std::string text = "Skipping invalid group with uuid: '" + uuid + "'";
  NORV_LOG_ERROR("%s", text.c_str());
  norv::crash_reporting::sentry::simple_event(norv::crash_reporting::error, "pipeline_storage", "%s",
                                              text.c_str());
}

// The map is built apart and returned at the end, so when an element throws, the caller's
// assignment never happens and its old list stays. A bad type fails the whole list, while a uuid
// that does not parse costs just its own element.
pipeline_file_storage::group_map pipeline_file_storage::groups_from_json(const json& value) {
  group_map groups;
  // An array gives its elements, an object its member values in name order, null nothing, and
  // any other value itself.
  for (const auto& element : value) {
    // This also catches a list that is not an array: a lone string is iterated as itself, and
    // {"uuid": "x"} gives the element "x"; both end here with the type error.
    if (!element.is_object())
      throw json::type_error::create(
          305, std::string("cannot use operator[] with a string argument with ") + element.type_name(),
          &element);
    const auto uuid = member_or_null(element, "uuid").get<std::string>();
    if (!is_valid_uuid(uuid)) {
      log_and_report_invalid_uuid(uuid);
      continue;
    }
    // The time stamp is read after the uuid has passed, so a wrong type in the stamp of a skipped
    // element raises no error.
    const std::uint64_t last_modified = last_modified_of(member_or_null(element, "lastModified"));
    groups.emplace(uuid, access_group_entry{uuid, last_modified});  // the first occurrence wins
  }
  return groups;
}

json pipeline_file_storage::groups_to_json(const group_map& groups) {
  // An explicit array makes an empty group list print as []; a default-constructed value would
  // print as null.
  json list = json::array();
  for (const auto& [uuid, group] : groups) {
    // A skipped group stays in the map passed in, so it is logged and reported again at the next
    // save.
    if (!is_valid_uuid(group.uuid)) {
      log_and_report_invalid_uuid(group.uuid);
      continue;
    }
    list.push_back({{"uuid", group.uuid}, {"lastModified", group.lastModified}});
  }
  return list;
}

// False means a missing, empty or failed file; it does not mean the lists are unchanged, since a
// failure part-way keeps what was already assigned. Lists whose member is absent from the document
// are left alone.
bool pipeline_file_storage::get_groups_from_file(const std::string& path,
                                                 std::map<std::string, std::string>& build,
                                                 group_map& application, group_map& additional) const {
  if (!norv::filesystem::exists(norv::filesystem::path(path))) return false;  // other errors reach the caller
  try {
    const std::string text = norv::util::platform::read_file_content(path);
    if (text.empty()) return false;
    std::string refused;
    // A refusal by the parser is turned into an exception so that it ends in the same log line as
    // a type error found further down.
    const auto parsed = standins::bounded_json::parse(text, &refused);
    if (!parsed) throw std::runtime_error(refused);
    const json& document = *parsed;
    // A document such as null or [1, 2] counts as read: the result is true and no list changes.
    if (!document.is_object()) return true;
    // Each list is replaced as soon as it is read: a later failure keeps the lists read before it.
    if (const auto found = document.find("applicationGroups"); found != document.end())
      application = groups_from_json(*found);
    if (const auto found = document.find("additionalGroups"); found != document.end())
      additional = groups_from_json(*found);
    if (const auto found = document.find("buildGroups"); found != document.end()) {
      // Unlike the two lists above, this map is filled in place. With {"1001": "x", "1002": 5} the
      // old entries are gone and 1001 is kept when 1002 throws. The uuids here are not checked.
      build.clear();
      // Members in name order; an array gives its elements under their index, a scalar one
      // entry with an empty name.
      for (const auto& item : found->items()) build.emplace(item.key(), item.value().get<std::string>());
    }
    return true;
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("Failed to read file %s with exception : %s\n", path.c_str(), error.what());
    return false;
  }
}

// Callers must hold the writer lock, as none is taken here. A failed save is logged but not
// returned, so memory then stays ahead of the file until a later save succeeds.
void pipeline_file_storage::_save_groups() {
  const std::string& path = groups_file_.path();
  bool saved = false;
  try {
    // The library keeps object members sorted by name, so the order of these assignments does not
    // affect the file.
    json document = json::object();
    document["applicationGroups"] = groups_to_json(application_groups_);
    document["additionalGroups"] = groups_to_json(additional_groups_);
    document["buildGroups"] = json(build_groups_);
    saved = groups_file_.save(document.dump(2));
  } catch (const std::exception&) {
    saved = false;
  }
  if (!saved) {
    NORV_LOG_ERROR("Failed to store access groups in '%s'!\n", path.c_str());
    return;
  }
  NORV_LOG_INFO("Successfully saved groups to '%s'.", path.c_str());
}

// ---- group operations ----

access_group_entry pipeline_file_storage::get_build_group(const std::string& build_id) const {
  // One lock covers both lookups, so the build's uuid and the group it names come from the same
  // state. A build whose uuid names no application group gives an empty entry, just as an unknown
  // build does.
  ReaderLockGuard guard(lock_);
  const auto build = build_groups_.find(build_id);
  if (build == build_groups_.end()) return {};
  const auto group = application_groups_.find(build->second);
  return group == application_groups_.end() ? access_group_entry{} : group->second;
}

void pipeline_file_storage::set_build_group(const std::string& build_id, const std::string& uuid) {
  WriterLockGuard guard(lock_);
  // The uuid need not name a known application group; the link is resolved on lookup.
  build_groups_[build_id] = uuid;
  _save_groups();
}

std::string pipeline_file_storage::get_build_group_uuid(const std::string& build_id) const {
  ReaderLockGuard guard(lock_);
  const auto build = build_groups_.find(build_id);
  // The stored uuid is returned even when no application group has it, which get_build_group
  // cannot show.
  return build == build_groups_.end() ? std::string() : build->second;
}

void pipeline_file_storage::set_application_group(const access_group_entry& group) {
  WriterLockGuard guard(lock_);
  // The key comes from the entry itself, and an existing group of that uuid is replaced whole.
  application_groups_[group.uuid] = group;
  _save_groups();
}

access_group_entry pipeline_file_storage::get_application_group(const std::string& uuid) const {
  ReaderLockGuard guard(lock_);
  const auto group = application_groups_.find(uuid);
  return group == application_groups_.end() ? access_group_entry{} : group->second;
}

void pipeline_file_storage::remove_build_group(const std::string& build_id) {
  WriterLockGuard guard(lock_);
  build_groups_.erase(build_id);
  _save_groups();
}

std::map<std::string, std::uint64_t> pipeline_file_storage::get_additional_groups() const {
  ReaderLockGuard guard(lock_);
  std::map<std::string, std::uint64_t> groups;
  for (const auto& [uuid, group] : additional_groups_) groups.emplace(uuid, group.lastModified);
  return groups;
}

// The given map replaces the whole list; a group it leaves out is gone from memory and, after the
// save, from the file.
void pipeline_file_storage::set_additional_groups(const std::map<std::string, std::uint64_t>& groups) {
  WriterLockGuard guard(lock_);
  additional_groups_.clear();
  for (const auto& [uuid, last_modified] : groups)
    additional_groups_.emplace(uuid, access_group_entry{uuid, last_modified});
  _save_groups();
}

access_group_entry pipeline_file_storage::get_additional_group(const std::string& uuid) const {
  ReaderLockGuard guard(lock_);
  const auto group = additional_groups_.find(uuid);
  // An unknown uuid throws here, whereas get_application_group answers with an empty entry.
  if (group == additional_groups_.end()) throw group_not_found(uuid);
  return group->second;
}

void pipeline_file_storage::add_additional_group(const std::string& uuid) {
  WriterLockGuard guard(lock_);
  // A new group starts with time stamp 0. When the uuid is already there, emplace changes nothing,
  // so its stamp survives and the file is not written.
  if (additional_groups_.emplace(uuid, access_group_entry{uuid, 0}).second) _save_groups();
}

void pipeline_file_storage::remove_additional_group(const std::string& uuid) {
  WriterLockGuard guard(lock_);
  additional_groups_.erase(uuid);
  _save_groups();
}

void pipeline_file_storage::update_additional_group(const access_group_entry& group) {
  WriterLockGuard guard(lock_);
  // An unknown group is not added, yet the save below still runs.
  if (const auto found = additional_groups_.find(group.uuid); found != additional_groups_.end())
    found->second.lastModified = group.lastModified;
  _save_groups();
}

// Differs from update_additional_group in telling the caller whether the group exists and in
// leaving the file alone when it does not.
bool pipeline_file_storage::set_additional_group_last_modified(const std::string& uuid,
                                                               std::uint64_t last_modified) {
  WriterLockGuard guard(lock_);
  const auto found = additional_groups_.find(uuid);
  if (found == additional_groups_.end()) return false;
  found->second.lastModified = last_modified;
  _save_groups();
  return true;
}

bool pipeline_file_storage::set_application_group_last_modified(const std::string& uuid,
                                                                std::uint64_t last_modified) {
  WriterLockGuard guard(lock_);
  const auto found = application_groups_.find(uuid);
  if (found == application_groups_.end()) return false;
  found->second.lastModified = last_modified;
  _save_groups();
  return true;
}

}  // namespace norv::pipeline
