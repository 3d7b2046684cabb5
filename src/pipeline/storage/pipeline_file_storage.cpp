/*
 * Answers queries about two in-memory depositories, CURRENT and NEXT, and applies changes to them.
 * prepare loads both from their files together with the keys and groups, so it has to run before
 * queries can see stored data. Queries and changes run under lock_ and use private helpers that
 * expect it to be held: a build id is resolved to a usage, the usage to a depository, and a name
 * to a depot inside it. Queries return copies made under the reader lock. Changes edit the
 * depository in place under the writer lock, and most of them save it before releasing the lock.
 */
#include "pipeline/storage/pipeline_file_storage.h"

#include <algorithm>

#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "platform/system_info.h"
#include "router/redacted_json.h"

namespace norv::pipeline {

using ReaderLockGuard = utils::threading::ReaderLockGuard;
using WriterLockGuard = utils::threading::WriterLockGuard;
using secret = state_file::content_kind;

// The base class is initialized first, which lets data_file read the configuration through the
// accessor while the file members are built; the parameter itself has been moved from by then. The
// configuration must not be null, because data_file dereferences it.
pipeline_file_storage::pipeline_file_storage(configuration_ptr configuration)
    : pipeline_storage(std::move(configuration)),
      pipeline_file_(data_file("pipeline.json"), secret::secret),
      current_file_(data_file("current.json"), secret::secret),
      next_file_(data_file("next.json"), secret::secret),
      periodic_check_file_(data_file("periodic_check.json"), secret::plain),
      keys_file_(data_file("keys.json"), secret::secret),
      groups_file_(data_file("groups.json"), secret::plain) {}

pipeline_file_storage::~pipeline_file_storage() = default;

// Runs during construction, before the other members are ready, so it may depend on the base
// class's configuration only.
std::string pipeline_file_storage::data_file(const char* name) const {
  return (norv::filesystem::path(configuration()->data_folder) / norv::filesystem::path(name)).string();
}

void pipeline_file_storage::prepare() {
  // Held across all the loads, so a reader sees the state from before prepare or the complete
  // loaded state, never CURRENT from one and NEXT from the other.
  WriterLockGuard guard(lock_);
  // The dumps go through redaction: depots carry their decryption key and iv.
  current_ = _load_depository(current_file_.path());
  NORV_LOG_DEBUG("Loaded current installation configuration:\n%s\n",
                 norv::router::to_redacted_json(current_).c_str());
  next_ = _load_depository(next_file_.path());
  NORV_LOG_DEBUG("Loaded next installation configuration:\n%s\n",
                 norv::router::to_redacted_json(next_).c_str());
  _load_keys();
  // The three maps are filled through reference parameters. The result is not examined, as a
  // missing or invalid groups file does not make prepare fail.
  get_groups_from_file(groups_file_.path(), build_groups_, application_groups_, additional_groups_);
}

// ---- locating depositories and depots (callers hold the lock) ----

updates::Depository& pipeline_file_storage::depository_by_usage(updates::Depot_Usage usage) {
  // as_const selects the const overload; without it this function would call itself forever. The
  // cast only takes off the constness added here, since the depository is a member of this
  // non-const object.
  return const_cast<updates::Depository&>(std::as_const(*this).depository_by_usage(usage));
}

// Returns a reference into the storage, so callers must finish with it or copy it before they
// release the lock. A usage other than CURRENT or NEXT throws.
const updates::Depository& pipeline_file_storage::depository_by_usage(updates::Depot_Usage usage) const {
  if (usage == updates::Depot::CURRENT) return current_;
  if (usage == updates::Depot::NEXT) return next_;
  throw pipeline_file_storage_exception("Unsupported depository usage");
}

// When both depositories carry the same build id, CURRENT is chosen, so lookups and changes by
// build id do not reach NEXT. An empty id is not rejected: it matches a depository whose own id is
// empty.
updates::Depot_Usage pipeline_file_storage::usage_of_build(const std::string& build_id) const {
  if (current_.build_id() == build_id) return updates::Depot::CURRENT;
  if (next_.build_id() == build_id) return updates::Depot::NEXT;
  throw pipeline_file_storage_exception("Unknown depository : " + build_id);
}

updates::Depot& pipeline_file_storage::depot_by(const std::string& build_id, const std::string& depot_name) {
  return const_cast<updates::Depot&>(std::as_const(*this).depot_by(build_id, depot_name));
}

// Throws for an unknown build first, then for an unknown depot. Names are compared exactly, and
// the first match wins if a name occurs twice.
const updates::Depot& pipeline_file_storage::depot_by(const std::string& build_id,
                                                      const std::string& depot_name) const {
  const auto& depots = depository_by_usage(usage_of_build(build_id)).depots();
  const auto found = std::find_if(depots.begin(), depots.end(),
                                  [&](const updates::Depot& depot) { return depot.name() == depot_name; });
  if (found == depots.end())
    throw pipeline_file_storage_exception(depot_name + " : unknown depot in " + build_id);
  return *found;
}

namespace {

// Copies only selected fields, so a depot's decryption key and iv stay out of the result. Without
// details, the folder and the file list are left unset.
updates::Depot_Info info_of(const updates::Depot& depot, const std::string& build_id, bool with_details) {
  updates::Depot_Info info;
  info.set_name(depot.name());
  info.set_state(depot.state());
  info.set_build_id(build_id);
  if (with_details) {
    info.set_local_folder(depot.local_folder());
    *info.mutable_files() = depot.files();
  }
  return info;
}

}  // namespace

// A null `state` means no filter. The pointer keeps that apart from every real state value,
// including the enum's zero. A known build without matching depots gives an empty list, while an
// unknown build throws.
updates::DepotList pipeline_file_storage::depot_list(const std::string& build_id,
                                                     const updates::Depot_State* state,
                                                     bool with_details) const {
  const auto& depository = depository_by_usage(usage_of_build(build_id));
  updates::DepotList list;
  for (const auto& depot : depository.depots())
    if (!state || depot.state() == *state)
      *list.add_depot() = info_of(depot, depository.build_id(), with_details);
  return list;
}

// ---- queries ----

updates::DepositoryInfo pipeline_file_storage::get_depository_info(updates::Depot_Usage usage) const {
  ReaderLockGuard guard(lock_);
  const auto& depository = depository_by_usage(usage);
  updates::DepositoryInfo info;
  info.set_version(depository.version());
  info.set_build_id(depository.build_id());
  info.set_branch(depository.branch());
  return info;
}

updates::Depository pipeline_file_storage::get_depository(updates::Depot_Usage usage) const {
  ReaderLockGuard guard(lock_);
  // The returned copy is made before the guard is destroyed, so a later change cannot alter what
  // the caller holds.
  return depository_by_usage(usage);
}

updates::Depository pipeline_file_storage::get_depository_for_build(const std::string& build_id) const {
  ReaderLockGuard guard(lock_);
  return depository_by_usage(usage_of_build(build_id));
}

updates::Depot pipeline_file_storage::get_depot(const std::string& build_id,
                                                const std::string& depot_name) const {
  ReaderLockGuard guard(lock_);
  return depot_by(build_id, depot_name);
}

updates::DepotList pipeline_file_storage::get_depot_list_in_state(const std::string& build_id,
                                                                  updates::Depot_State state,
                                                                  bool with_details) const {
  ReaderLockGuard guard(lock_);
  return depot_list(build_id, &state, with_details);
}

updates::DepotList pipeline_file_storage::get_depot_list(const std::string& build_id,
                                                         bool with_details) const {
  ReaderLockGuard guard(lock_);
  return depot_list(build_id, nullptr, with_details);
}

std::vector<updates::Depot> pipeline_file_storage::get_depots_in_state(const std::string& build_id,
                                                                       updates::Depot_State state) const {
  ReaderLockGuard guard(lock_);
  std::vector<updates::Depot> depots;
  for (const auto& depot : depository_by_usage(usage_of_build(build_id)).depots())
    if (depot.state() == state) depots.push_back(depot);
  return depots;
}

std::vector<updates::Depot> pipeline_file_storage::get_depots(const std::string& build_id) const {
  ReaderLockGuard guard(lock_);
  const auto& depots = depository_by_usage(usage_of_build(build_id)).depots();
  return {depots.begin(), depots.end()};
}

// Takes no lock of its own: get_depot locks, copies the depot and unlocks, and the state is read
// from that copy. It may already be outdated on return, so a transition should go through
// change_depot_state, which checks and sets under one lock.
updates::Depot_State pipeline_file_storage::get_depot_state(const std::string& build_id,
                                                            const std::string& depot_name) const {
  return get_depot(build_id, depot_name).state();
}

updates::Depot_Info pipeline_file_storage::get_depot_info(const std::string& build_id,
                                                          const std::string& depot_name,
                                                          bool with_details) const {
  ReaderLockGuard guard(lock_);
  return info_of(depot_by(build_id, depot_name), build_id, with_details);
}

std::string pipeline_file_storage::get_build_id(updates::Depot_Usage usage) const {
  ReaderLockGuard guard(lock_);
  return depository_by_usage(usage).build_id();
}

std::string pipeline_file_storage::get_region(updates::Depot_Usage usage) const {
  ReaderLockGuard guard(lock_);
  return depository_by_usage(usage).region();
}

// ---- changes ----

void pipeline_file_storage::clear_depository(updates::Depot_Usage usage) {
  WriterLockGuard guard(lock_);
  (usage == updates::Depot::CURRENT ? current_ : next_).Clear();
  save_depository_by_usage(usage);
}

// Both steps happen under one writer lock, so no reader sees the build in neither depository or a
// half-finished promotion.
void pipeline_file_storage::promote_next_to_current() {
  WriterLockGuard guard(lock_);
  current_ = next_;
  next_.Clear();
  // CURRENT is saved before the emptied NEXT. If the process stops between the two saves, the
  // build is still in both files and CURRENT wins the lookup; in the reverse order it could be in
  // neither.
  save_depository_by_usage(updates::Depot::CURRENT);
  save_depository_by_usage(updates::Depot::NEXT);
}

void pipeline_file_storage::store_next_depository(const updates::Depository& depository) {
  WriterLockGuard guard(lock_);
  next_ = depository;
  save_depository_by_usage(updates::Depot::NEXT);
}

// Compare and set under the writer lock. If two threads both ask to move a depot from state A to
// state B, the first gets true and the second finds B and gets false, so only one of them acts on
// the transition. An unknown build or depot throws instead of returning false.
bool pipeline_file_storage::change_depot_state(const std::string& build_id, const std::string& depot_name,
                                               updates::Depot_State expected,
                                               updates::Depot_State new_state) {
  WriterLockGuard guard(lock_);
  auto& depot = depot_by(build_id, depot_name);
  if (depot.state() != expected) return false;
  depot.set_state(new_state);
  // Saved only after a real transition; a mismatch has already returned without touching the file.
  save_depository_by_usage(usage_of_build(build_id));
  return true;
}

// Overwrites each state without comparing it first, unlike change_depot_state, and saves once
// after the loop instead of once per depot.
void pipeline_file_storage::set_all_depot_states(updates::Depot_Usage usage, updates::Depot_State state) {
  WriterLockGuard guard(lock_);
  for (auto& depot : *(usage == updates::Depot::CURRENT ? current_ : next_).mutable_depots())
    depot.set_state(state);
  save_depository_by_usage(usage);
}

// The folder and file list replace the depot's old values and are not merged with them. An unknown
// build or depot is reported by an exception, so a normal return is always true.
bool pipeline_file_storage::update_depot_files(const updates::Depot_DownloadContext& context) {
  WriterLockGuard guard(lock_);
  auto& depot = depot_by(context.build_id(), context.depot_name());
  depot.set_local_folder(context.local_folder());
  *depot.mutable_files() = context.files();
  save_depository_by_usage(usage_of_build(context.build_id()));
  return true;
}

void pipeline_file_storage::fixup_depot_states(updates::Depot_Usage usage) {
  WriterLockGuard guard(lock_);
  fixup_depository_depot_states(usage == updates::Depot::CURRENT ? current_ : next_);
}

// Fill CURRENT before NEXT: CURRENT takes its region from the platform, and NEXT copies CURRENT's.
// A region that is already set is kept, and nothing is saved then.
void pipeline_file_storage::fill_missing_region(updates::Depot_Usage usage) {
  WriterLockGuard guard(lock_);
  if (usage == updates::Depot::CURRENT && current_.region().empty()) {
    current_.set_region(norv::platform::SystemInfo::getCountryRegion());
    save_depository_by_usage(usage);
  } else if (usage == updates::Depot::NEXT && next_.region().empty()) {
    next_.set_region(current_.region());
    save_depository_by_usage(usage);
  }
}

// Other depots may still list the removed name in depends_on; remove_depot_dependency clears those
// entries.
void pipeline_file_storage::remove_depot(updates::Depot_Usage usage, const std::string& depot_name) {
  WriterLockGuard guard(lock_);
  auto& depots = *depository_by_usage(usage).mutable_depots();
  const auto found = std::find_if(depots.begin(), depots.end(),
                                  [&](const updates::Depot& depot) { return depot.name() == depot_name; });
  // An absent depot is only a warning, and returning here avoids both erasing the end iterator and
  // a needless save.
  if (found == depots.end()) {
    NORV_LOG_WARN("Depot '%s' not found in depository. Cannot remove it.", depot_name.c_str());
    return;
  }
  depots.erase(found);
  save_depository_by_usage(usage);
}

void pipeline_file_storage::remove_depot_dependency(updates::Depot_Usage usage,
                                                    const std::string& depot_name) {
  WriterLockGuard guard(lock_);
  for (auto& depot : *depository_by_usage(usage).mutable_depots()) {
    auto& dependencies = *depot.mutable_depends_on();
    // remove moves the kept names to the front and erase cuts off the rest: taking "a" out of
    // {"a", "b", "a"} leaves {"b"}, so duplicates go too.
    dependencies.erase(std::remove(dependencies.begin(), dependencies.end(), depot_name), dependencies.end());
  }
  save_depository_by_usage(usage);
}

// Replaces NEXT in memory only. next.json keeps its earlier content until another operation saves
// NEXT, and a prepare before that would load the old one again; store_next_depository is the
// variant that saves at once.
void pipeline_file_storage::set_next_depository(updates::Depository depository) {
  WriterLockGuard guard(lock_);
  next_ = std::move(depository);
}

}  // namespace norv::pipeline
