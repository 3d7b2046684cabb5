// pipeline_impl: depot requests (on demand, required, dependent, carried over from CURRENT),
// the deferred re-query, the announcement of an available update, and the feature-configuration
// depot that comes first in a new build.
#include <strings.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "foundation/strings/format.h"
#include "logging/log.h"
#include "pipeline/impl/pipeline_impl.h"
#include "pipeline/storage/storage_errors.h"

namespace norv::pipeline {

namespace {

// Decides which depots of a build are wanted and turns those wishes into downloads. A request by
// name, an accepted update and the deferred re-query all end in _process_depository_requests,
// which marks depots REQUESTED and hands them to _process_capsule_download. A new build first has
// its features-config depot fetched alone, during CHECKING_FOR_UPDATES; _on_depot_present then
// filters the build by its conditions, and _on_update_available announces it. The status and the
// stored depot states join these steps, so the order of status changes and download calls matters.
bool equals_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// Passes on whether the transition took place, so a caller can tell that the depot was no longer
// in the expected state. Arrival at PRESENT also withdraws an error recorded for this depot, which
// a direct call to depot_states_ would leave standing.
bool pipeline_impl::_set_depot_state(const std::string& build_id, const std::string& depot_name,
                                     updates::Depot_State from, updates::Depot_State to) {
  NORV_LOG_TRACE("Setting %s from state %d to state %d.\n", depot_name.c_str(), static_cast<int>(from),
                 static_cast<int>(to));
  const bool changed = depot_states_->set_depot_state(build_id, depot_name, from, to);
  if (changed && to == updates::Depot_State_PRESENT) _clear_depot_error(build_id, depot_name);
  return changed;
}

updates::Depot_Info pipeline_impl::_download_depot(const std::string& depot_name) {
  std::string current;
  updates::Depot_Info info;
  try {
    current = storage_->get_build_id(updates::Depot_Usage_CURRENT);
    info = storage_->get_depot_info(current, depot_name, false);
  } catch (const std::out_of_range& error) {
    if (auto handler = reporting_handler_.lock())
      handler->report_error("pipeline", "Download failed for depot %s - Exception: %s", depot_name.c_str(),
                            error.what());
    info = updates::Depot_Info{};
  }
  switch (info.state()) {
    case updates::Depot_State_INVALID:
      NORV_LOG_ERROR("Found invalid state for depot '%s'!\n", depot_name.c_str());
      return info;
    case updates::Depot_State_LOCKED:
      NORV_LOG_WARN("Cannot request depot '%s', because it is locked!\n", depot_name.c_str());
      return info;
    case updates::Depot_State_ABSENT:
      _set_depot_state(current, depot_name, updates::Depot_State_ABSENT, updates::Depot_State_REQUESTED);
      _process_depository_requests(updates::Depot_Usage_CURRENT);
      // Processing may already have carried the depot past REQUESTED, so the state is read again.
      // With its capsule in the cache, for example, it can go through VERIFYING and VERIFIED to
      // PRESENT inside the call above, and the caller is told PRESENT.
      info.set_state(storage_->get_depot_state(current, depot_name));
      // The flag keeps a single chain of re-queries going: a second request while one is pending
      // adds none. _query_depot_requests clears it once nothing is REQUESTED or the pipeline shuts
      // down.
      if (!depot_request_query_scheduled_) {
        depot_request_query_scheduled_ = true;
        schedule_depot_request_query(deferred_kind::download_depot);
      }
      return info;
    case updates::Depot_State_PRESENT:
      return storage_->get_depot_info(current, depot_name, true);
    default:
      return info;
  }
}

void pipeline_impl::_query_depot_requests() {
  const std::string current = storage_->get_build_id(updates::Depot_Usage_CURRENT);
  const auto requested = storage_->get_depot_list_in_state(current, updates::Depot_State_REQUESTED, false);
  if (requested.depot_size() == 0 || shutting_down_) {
    depot_request_query_scheduled_ = false;
    return;
  }
  _process_depository_requests(updates::Depot_Usage_CURRENT);
  schedule_depot_request_query(deferred_kind::query_depot_requests);
}

pipeline_impl::State pipeline_impl::_download_updates() {
  if (!update_enabled_) {
    NORV_LOG_DEBUG("download updates failed as update is disabled\n");
    return status_.state();
  }
  const auto next = storage_->get_depository_info(updates::Depot_Usage_NEXT);
  NORV_LOG_DEBUG("Attempting to download of build id '%s' version '%s' branch '%s'", next.build_id().c_str(),
                 next.version().c_str(), next.branch().c_str());
  // In any other state the call changes nothing and just reports the state, so repeating it during
  // a download starts no second round.
  if (status_.state() == updates::Status_State_UPDATE_AVAILABLE) {
    depot_states_->propagate_current_depots_to_next();
    _process_depository_requests(updates::Depot_Usage_NEXT);
  }
  return status_.state();
}

void pipeline_impl::_on_update_available() {
  // The status must be set before the requests are processed: _process_depository_requests
  // declares a build ready straight away only if it finds UPDATE_AVAILABLE.
  _set_status(updates::Status_State_UPDATE_AVAILABLE, "");
  if (timer_.get_periodic_check().download_automatically()) {
    depot_states_->propagate_current_depots_to_next();
    _process_depository_requests(updates::Depot_Usage_NEXT);
  }
}

void pipeline_impl::_process_depository_requests(updates::Depot_Usage usage) {
  const std::string build = storage_->get_build_id(usage);
  depot_states_->request_required_depots(usage);
  const std::size_t requested = depot_states_->set_dependent_depots_as_requested(usage);
  // The status moves before the downloads start because cached capsules are handled inside the
  // next call, and _finish_update_if_complete acts only in UPDATE_DOWNLOADING or UPDATE_UNPACKING.
  // With 0 depots requested it stays UPDATE_AVAILABLE, which the check at the end needs for a
  // build whose depots are already present.
  if (build != storage_->get_build_id(updates::Depot_Usage_CURRENT) && requested != 0)
    _set_status(updates::Status_State_UPDATE_DOWNLOADING, "");
  _process_capsule_download(usage);
  // Readiness concerns the NEXT build only: a CURRENT depot requested by name says nothing about
  // whether the offered build is complete.
  if (usage == updates::Depot_Usage_NEXT && status_.state() == updates::Status_State_UPDATE_AVAILABLE) {
    NORV_LOG_INFO("The update is available...Check whether its ready");
    if (!_has_next_depots_in_progress() && _are_next_depots_present()) _finish_update();
  }
}

bool pipeline_impl::_are_next_depots_present() const { return depot_states_->are_next_depots_present(); }

void pipeline_impl::_process_feature_config_depot(updates::Depot_Usage usage) {
  updates::Depot_State state;
  std::string build;
  try {
    build = storage_->get_build_id(usage);
    state = storage_->get_depot_state(build, kFeaturesConfigDepot);
  } catch (const std::out_of_range& error) {
    NORV_LOG_ERROR("Depot not found : Exception  %s ", error.what());
    // A build without conditions: announce it as is, or the check would stay open for ever.
    _on_update_available();
    return;
  }
  if (state == updates::Depot_State_ABSENT) {
    _set_depot_state(build, kFeaturesConfigDepot, updates::Depot_State_ABSENT,
                     updates::Depot_State_REQUESTED);
    NORV_LOG_INFO("Scheduling processing of `%s` depot", kFeaturesConfigDepot);
    // Called directly instead of through _process_depository_requests, so this step requests no
    // required depots before the conditions are applied and does not move the status to
    // UPDATE_DOWNLOADING. _on_depot_present picks the work up when the depot arrives.
    _process_capsule_download(usage);
  } else if (state == updates::Depot_State_PRESENT) {
    // The depot is on disk already, so the filter runs at once; when it returns false, no update
    // is announced.
    if (features_->filter_depository_by_conditions(updates::Depot_Usage_NEXT)) _on_update_available();
  } else {
    const std::string name = updates::Depot_State_Name(state);
    const std::string message =
        utils::string::Format("Invalid state %s for %s depot", name.c_str(), kFeaturesConfigDepot);
    NORV_LOG_ERROR("%s", message.c_str());
    _set_error(kFeatureConfigErrorCode, message);
  }
}

void pipeline_impl::_on_depot_present(const std::string& depot_name) {
  if (!equals_ignoring_case(depot_name, kFeaturesConfigDepot)) return;
  if (status_.state() == updates::Status_State_CHECKING_FOR_UPDATES) {
    NORV_LOG_INFO("Features config depot is present now, announcing update availability...\n");
    // Stop at error 800: an unreadable configuration must not let conditional depots through.
    if (features_->filter_depository_by_conditions(updates::Depot_Usage_NEXT)) _on_update_available();
  } else {
    NORV_LOG_WARN(
        "Features config depot is present now, but updater state is not '%s'. Current state is '%s'\n",
        "CHECKING_FOR_UPDATES", updates::Status_State_Name(status_.state()).c_str());
  }
}

}  // namespace norv::pipeline
