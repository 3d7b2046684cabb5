/*
 * Moves depots from state to state through the storage's compare-and-set and works out which other
 * depots of a build have to follow. The request and propagation methods make their changes through
 * set_depot_state, so both callbacks hear of them in the same way. Required-depot requests and
 * propagation from CURRENT put the first depots into REQUESTED; the dependency pass spreads from
 * those, so it has to run after them. The two const queries change nothing: one gathers the needed
 * NEXT depots in a map by name and checks their states, the other scans the whole build.
 */
#include "pipeline/core/depot_state_machine.h"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace norv::pipeline {

namespace {

using depot_map = std::map<std::string, updates::Depot>;

bool is_in_progress(updates::Depot_State state) {
  switch (state) {
    case updates::Depot_State_REQUESTED:
    case updates::Depot_State_DOWNLOADING:
    case updates::Depot_State_DOWNLOADED:
    case updates::Depot_State_VERIFYING:
    case updates::Depot_State_VERIFIED:
      return true;
    // ABSENT and PRESENT end up here, and so do LOCKED and INVALID: none of them counts as work
    // under way.
    default:
      return false;
  }
}

// Seeds the map with the depots marked required; emplace keeps the first entry if a name occurs
// twice.
void fill_required_depots(const pipeline_storage& storage, const std::string& next, depot_map& map) {
  for (auto& depot : storage.get_depots(next))
    if (depot.required()) map.emplace(depot.name(), std::move(depot));
}

// The NEXT namesakes of the given depots; a depot that NEXT does not have is skipped.
void fill_depots(const pipeline_storage& storage, const std::string& next,
                 const std::vector<updates::Depot>& depots, depot_map& map) {
  for (const auto& depot : depots) {
    // Already collected, for instance as a required depot, so a second lookup is not needed.
    if (map.count(depot.name()) != 0) continue;
    try {
      map.emplace(depot.name(), storage.get_depot(next, depot.name()));
    } catch (const std::out_of_range& error) {
      // CURRENT may hold a depot that the new build dropped; that must not keep NEXT from being
      // complete.
      NORV_LOG_INFO("Depot %s does not exist in build %s: %s", depot.name().c_str(), next.c_str(), error.what());
    }
  }
}

// Adds the dependencies of every depot in the map, and theirs, until a pass adds nothing.
void fill_dependencies(const pipeline_storage& storage, const std::string& next, depot_map& map) {
  // Holds just the names added by the previous pass. With X needing Y and Y needing Z, the passes
  // visit X, then Y, then Z, and the next list is empty. A cycle ends because its first depot is
  // already in the map.
  std::vector<std::string> to_visit;
  for (const auto& [name, depot] : map) to_visit.push_back(name);
  while (!to_visit.empty()) {
    std::vector<std::string> added;
    for (const auto& name : to_visit) {
      const updates::Depot depot = map.at(name);  // a copy: inserting below may rebalance the map
      for (const auto& dependency : depot.depends_on()) {
        if (map.count(dependency) != 0) continue;
        // Not caught here, unlike in fill_depots: a dependency missing from NEXT ends the
        // completeness check with the storage's exception.
        map.emplace(dependency, storage.get_depot(next, dependency));
        added.push_back(dependency);
      }
    }
    to_visit = std::move(added);
  }
}

}  // namespace

depot_state_machine::depot_state_machine(std::shared_ptr<pipeline_storage> storage, present_handler on_present,
                                         change_handler on_change)
    : storage_(std::move(storage)), on_present_(std::move(on_present)), on_change_(std::move(on_change)) {}

bool depot_state_machine::set_depot_state(const std::string& build_id, const std::string& depot_name,
                                          updates::Depot_State from, updates::Depot_State to) {
  NORV_LOG_TRACE("Setting %s from state %d to state %d.\n", depot_name.c_str(), static_cast<int>(from),
                 static_cast<int>(to));
  try {
    if (!storage_->change_depot_state(build_id, depot_name, from, to)) return false;
    // Read back after the change, so the callbacks get the stored record and not the arguments of
    // this call.
    const updates::Depot_Info info = storage_->get_depot_info(build_id, depot_name, /*with_details=*/true);
    // The from != to test keeps a repeated PRESENT to PRESENT from counting as an arrival. Either
    // callback may be empty.
    if (from != to && info.state() == updates::Depot_State_PRESENT && on_present_) on_present_(depot_name);
    if (on_change_) on_change_(info);
    return true;
  } catch (const std::out_of_range& error) {
    // An unknown build or depot: nothing was changed, so the change is not reported as done.
    NORV_LOG_DEBUG("exception caugh in pipeline %s", error.what());
    return false;
  }
}

void depot_state_machine::request_required_depots(updates::Depot_Usage usage) {
  const std::string build = storage_->get_build_id(usage);
  for (const auto& depot : storage_->get_depots_in_state(build, updates::Depot_State_ABSENT)) {
    // Looks at the depot's own flag; what it depends on is left to
    // set_dependent_depots_as_requested.
    if (!depot.required()) continue;
    NORV_LOG_INFO("Setting depot %s to requested, since it is required.\n", depot.name().c_str());
    set_depot_state(build, depot.name(), updates::Depot_State_ABSENT, updates::Depot_State_REQUESTED);
  }
}

std::size_t depot_state_machine::set_dependent_depots_as_requested(updates::Depot_Usage usage) {
  const std::string build = storage_->get_build_id(usage);
  std::size_t requested = 0;
  bool changed = true;
  while (changed) {
    changed = false;
    NORV_LOG_INFO("Checking all dependencies...");
    const auto depots = storage_->get_depots_in_state(build, updates::Depot_State_REQUESTED);
    // Counted afresh in each pass. If X needs Y and Y needs Z with X alone requested, the passes
    // find 1, 2 and 3 depots; the third changes nothing, so 3 is returned.
    requested = depots.size();
    for (const auto& depot : depots) {
      NORV_LOG_INFO(" checking depot %s...", depot.name().c_str());
      for (const auto& dependency : depot.depends_on()) {
        NORV_LOG_INFO("   depends on %s", dependency.c_str());
        // `changed` is set after a successful change and not otherwise, so a refused one cannot
        // keep the loop running.
        if (storage_->get_depot_state(build, dependency) == updates::Depot_State_ABSENT &&
            set_depot_state(build, dependency, updates::Depot_State_ABSENT, updates::Depot_State_REQUESTED)) {
          NORV_LOG_INFO("  -> requesting %s", dependency.c_str());
          changed = true;
        }
      }
    }
  }
  NORV_LOG_INFO("Done checking dependencies...\n");
  return requested;
}

void depot_state_machine::propagate_current_depots_to_next() {
  NORV_LOG_INFO("Propagating depot state to next...");
  const std::string current = storage_->get_build_id(updates::Depot_Usage_CURRENT);
  // An empty id means there is no CURRENT build to carry over.
  if (current.empty()) return;
  const std::string next = storage_->get_build_id(updates::Depot_Usage_NEXT);
  const updates::DepotList list = storage_->get_depot_list(current, /*with_details=*/false);
  for (const auto& entry : list.depot()) {
    // CURRENT depots in states such as DOWNLOADING or VERIFIED are passed over.
    if (entry.state() != updates::Depot_State_REQUESTED && entry.state() != updates::Depot_State_PRESENT) continue;
    NORV_LOG_INFO("  Setting %s to REQUESTED.\n", entry.name().c_str());
    updates::Depot_State state;
    try {
      state = storage_->get_depot_state(next, entry.name());
    } catch (const std::out_of_range& error) {
      NORV_LOG_INFO("    next depot not set to requested: %s", error.what());
      // One depot unknown to NEXT does not stop the others from being carried over.
      continue;
    }
    // A NEXT depot that is already further on, say DOWNLOADING, keeps its state and is not thrown
    // back to REQUESTED.
    if (state == updates::Depot_State_ABSENT) {
      set_depot_state(next, entry.name(), updates::Depot_State_ABSENT, updates::Depot_State_REQUESTED);
    } else {
      NORV_LOG_INFO("    next depot not set to requested: %s\n",
                    state == updates::Depot_State_INVALID ? "not found" : "not absent");
    }
  }
}

bool depot_state_machine::are_next_depots_present() const {
  const std::string current = storage_->get_build_id(updates::Depot_Usage_CURRENT);
  const std::string next = storage_->get_build_id(updates::Depot_Usage_NEXT);
  depot_map map;
  fill_required_depots(*storage_, next, map);
  if (!current.empty())
    fill_depots(*storage_, next, storage_->get_depots_in_state(current, updates::Depot_State_PRESENT), map);
  // Runs last, since it starts from the depots that the two steps above put into the map.
  fill_dependencies(*storage_, next, map);
  for (const auto& [name, depot] : map)
    if (depot.state() != updates::Depot_State_PRESENT) return false;
  return true;
}

bool depot_state_machine::has_next_depots_in_progress() const {
  const std::string next = storage_->get_build_id(updates::Depot_Usage_NEXT);
  for (const auto& depot : storage_->get_depots(next))
    if (is_in_progress(depot.state())) return true;
  return false;
}

}  // namespace norv::pipeline
