// pipeline_impl: update checks, their results, and the readiness test at start.
#include <cstdio>
#include <string>

#include "foundation/strings/format.h"
#include "foundation/version/version.h"
#include "logging/log.h"
#include "pipeline/impl/pipeline_impl.h"
#include "platform/system_info.h"
#include "transport/download/check_download_group.h"
#include "transport/download/details_download_group.h"
#include "transport/download/service_addresses.h"

namespace norv::pipeline {

using utils::threading::WriterLockGuard;

// The returned state is dropped: a scheduled check shows its outcome through the status alone.
void pipeline_impl::_on_update_timer() { _check_for_updates(); }

// Starts a check and returns the state at that moment, not the outcome. The outcome arrives later
// in on_update_check_result, which takes the writer lock that the caller holds here.
pipeline_impl::State pipeline_impl::_check_for_updates() {
  if (!update_enabled_) {
    NORV_LOG_DEBUG("check for updates failed as updated is disabled");
    _set_status(updates::Status_State_NO_UPDATES, "");
    return status_.state();
  }
  // UPDATER_ERROR is not among the states that the switch below lets through, so without this
  // reset one error would block every later check.
  if (status_.state() == updates::Status_State_UPDATER_ERROR)
    _set_status(updates::Status_State_NO_UPDATES, "");

  const std::string os_version = norv::platform::SystemInfo::OSVersion();
  if (os_version.empty()) {
    // The system did not say: an unknown version does not block updates.
    NORV_LOG_WARN("The operating system version is unknown; the minimum version is not checked");
  } else if (utils::version::Compare(os_version, configuration_->minimum_os_version) < 0) {
    // A version equal to the minimum compares as 0 and passes; only a lower one ends here, before
    // any request is made.
    _set_status(updates::Status_State_UNSUPPORTED_OS_ERROR, "");
    return status_.state();
  }

  // Only a resting state may begin a check. A call during CHECKING_FOR_UPDATES, for example,
  // returns that state and starts no second request. UPDATE_READY is let through, so a newer build
  // can still be found while one waits.
  switch (status_.state()) {
    case updates::Status_State_NO_UPDATES:
    case updates::Status_State_UPDATE_AVAILABLE:
    case updates::Status_State_FEATURE_KEYS_AVAILABLE:
    case updates::Status_State_UPDATE_READY:
      break;
    default:
      return status_.state();
  }
  // Has to be set before the group starts: on_update_check_result drops a result that finds any
  // other state.
  _set_status(updates::Status_State_CHECKING_FOR_UPDATES, "");
  // Created on the first check and reused afterwards.
  if (!check_group_) check_group_ = std::make_shared<check_download_group>(downloader_, shared_from_this());
  const std::string url =
      get_update_url(storage_->get_channel_configuration(), configuration_->application_id);
  const auto current = storage_->get_depository_info(updates::Depot_Usage_CURRENT);
  if (check_group_->prepare_jobs(url, current.build_id(), keymaster_, _make_request_headers()))
    check_group_->start();
  return status_.state();
}

void pipeline_impl::on_update_check_result(const update_check_result& result) {
  WriterLockGuard guard(*this);
  // The status has moved on since the request was sent, so this answer is out of date and is
  // dropped.
  if (status_.state() != updates::Status_State_CHECKING_FOR_UPDATES) return;
  const std::string current = storage_->get_build_id(updates::Depot_Usage_CURRENT);
  // Compared with CURRENT only, not with NEXT. With CURRENT 100, NEXT 101 and 101 offered again,
  // the details are still fetched, and _has_new_build_to_download then decides whether 101 is
  // already complete.
  const bool build_differs = result.build_id != current;
  // Keys are fetched again only for an installed build; with no CURRENT build there is nothing to
  // ask for.
  const bool refetch_keys = storage_->are_keys_json_missing() && !current.empty();
  // Creates the group on first use. The steps below may each add jobs to the same group, which is
  // then started once for all of them.
  auto details = [this] {
    if (!details_group_)
      details_group_ = std::make_shared<details_download_group>(downloader_, shared_from_this(), keymaster_);
    return details_group_;
  };
  if (build_differs)
    details()->prepare_jobs(
        get_details_url(storage_->get_channel_configuration(), configuration_->application_id),
        _make_request_headers());
  if (refetch_keys) {
    // The installed build's own group goes first, then the additional ones, each paired with the
    // CURRENT build id.
    std::vector<access_group_def> groups{{storage_->get_build_group_uuid(current), current}};
    for (const auto& [uuid, last_modified] : storage_->get_additional_groups())
      groups.push_back({uuid, current});
    details()->ensure_keys_content_jobs(groups);
  }
  if (!result.access_groups.empty()) details()->ensure_keys_content_jobs(result.access_groups);
  if (build_differs || refetch_keys || !result.access_groups.empty()) {
    // Not null here: each of the three conditions that lead here has called details() above. The
    // status stays CHECKING_FOR_UPDATES until the details arrive.
    details_group_->start();
    return;
  }
  NORV_LOG_INFO("Next build id is the same as the installed one (%s)", result.build_id.c_str());
  NORV_LOG_INFO("No new keys have been found either");
  _set_status(
      updates::Status_State_NO_UPDATES,
      utils::string::Format("The build (%s) offered on this channel (%s) is already installed.",
                            result.build_id.c_str(), storage_->get_channel_configuration().name().c_str()));
}

void pipeline_impl::on_update_details_result(const update_details_result& result) {
  WriterLockGuard guard(*this);
  const updates::Depository& offered = result.depository;
  const std::string channel = storage_->get_channel_configuration().name();
  // More than a test: when it returns true, it has already stored the offered build as NEXT, and
  // the steps after this block work on that stored build. When it returns false, new keys are
  // announced ahead of a build that is ready.
  if (!_has_new_build_to_download(result)) {
    if (result.keys_received)
      _set_status(updates::Status_State_FEATURE_KEYS_AVAILABLE, "");
    else if (_is_next_build_ready())
      // The stored NEXT build is the one ready, whatever build the document offered.
      _set_status(
          updates::Status_State_UPDATE_READY,
          utils::string::Format("The next build (%s) offered on this channel (%s) is ready to install.",
                                storage_->get_build_id(updates::Depot_Usage_NEXT).c_str(), channel.c_str()));
    else
      _set_status(
          updates::Status_State_NO_UPDATES,
          utils::string::Format("The actual build (%s) offered on this channel (%s) is already installed.",
                                offered.build_id().c_str(), channel.c_str()));
    return;
  }
  // Comes before the feature configuration step, so that step finds the undisclosed depots and
  // those that depend on them already marked.
  _lock_undisclosed_depots(updates::Depot_Usage_NEXT);
  NORV_LOG_INFO("A new update is available on channel '%s': build_id '%s', version '%s', branch '%s'",
                channel.c_str(), offered.build_id().c_str(), offered.version().c_str(),
                offered.branch().c_str());
  for (const auto& depot : offered.depots())
    NORV_LOG_DEBUG(" Depot: %s (%s)", depot.name().c_str(), updates::Depot_State_Name(depot.state()).c_str());
  _process_feature_config_depot(updates::Depot_Usage_NEXT);
}

bool pipeline_impl::_has_new_build_to_download(const update_details_result& result) {
  const std::string& offered = result.depository.build_id();
  if (offered.empty()) return false;
  const std::string current = storage_->get_build_id(updates::Depot_Usage_CURRENT);
  const std::string next = storage_->get_build_id(updates::Depot_Usage_NEXT);
  if (offered == current) {
    NORV_LOG_ERROR("The build (%s) offered on this channel (%s) is already installed.", offered.c_str(),
                   storage_->get_channel_configuration().name().c_str());
    return false;
  }
  // Has to run before the store below, since it judges the depots of the old NEXT. If 101 is
  // offered again and a needed depot is still missing, the test fails and 101 is stored and
  // processed again.
  if (offered == next && _are_next_depots_present()) {
    NORV_LOG_INFO("Next build did not change...(old next: %s, new next: %s)", next.c_str(), offered.c_str());
    return false;
  }
  NORV_LOG_INFO("Found new version to download...(current: %s, next: %s)", current.c_str(), offered.c_str());
  storage_->store_next_depository(result.depository);
  if (!result.access_group.empty()) {
    const access_group_entry group = storage_->get_application_group(result.access_group);
    // Only an unknown group is added, starting at 0; a known one keeps its stored entry.
    if (group.uuid != result.access_group) storage_->set_application_group({result.access_group, 0});
    storage_->set_build_group(offered, result.access_group);
  } else {
    // Drops a link left by an earlier offer of the same build, so that it is not tied to a group
    // this offer does not name.
    storage_->remove_build_group(offered);
  }
  return true;
}

void pipeline_impl::_lock_undisclosed_depots(updates::Depot_Usage usage) {
  const std::string build = storage_->get_build_id(usage);
  // A copy taken before any change: it serves for names, keys and dependencies, while the states
  // are read from the storage again below.
  const std::vector<updates::Depot> depots = storage_->get_depots(build);
  for (const auto& depot : depots)
    if (depot.key() == "undisclosed")
      _set_depot_state(build, depot.name(), storage_->get_depot_state(build, depot.name()),
                       updates::Depot_State_LOCKED);
  // Spreads the lock along dependencies until a pass changes nothing. Say the list is C, B, A,
  // where C needs B, B needs A, and A is undisclosed. The first pass skips C, as B is still
  // ABSENT, and locks B; the second locks C; the third finds nothing and ends the loop. Each
  // repeat has locked one more depot, and a refused change does not count, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& depot : depots) {
      if (storage_->get_depot_state(build, depot.name()) != updates::Depot_State_ABSENT) continue;
      bool depends_on_locked = false;
      for (const auto& dependency : depot.depends_on())
        if (storage_->get_depot(build, dependency).state() == updates::Depot_State_LOCKED)
          depends_on_locked = true;
      if (depends_on_locked &&
          _set_depot_state(build, depot.name(), updates::Depot_State_ABSENT, updates::Depot_State_LOCKED)) {
        changed = true;
        break;
      }
    }
  }
}

bool pipeline_impl::_is_next_build_ready() const {
  const updates::Depository next = storage_->get_depository(updates::Depot_Usage_NEXT);
  if (next.build_id().empty()) {
    NORV_LOG_INFO("UpdateReady?: no, NEXT does not contain a build id.\n");
    return false;
  }
  if (next.build_id() == storage_->get_build_id(updates::Depot_Usage_CURRENT)) {
    NORV_LOG_INFO("UpdateReady?: no, NEXT and CURRENT are the same build id.\n");
    return false;
  }
  for (const auto& depot : next.depots()) {
    switch (depot.state()) {
      // A depot under way blocks the build even if the build does not need it. PRESENT, ABSENT and
      // LOCKED pass this switch; whether a missing depot matters is settled after the loop.
      case updates::Depot_State_REQUESTED:
      case updates::Depot_State_DOWNLOADING:
      case updates::Depot_State_DOWNLOADED:
      case updates::Depot_State_VERIFYING:
      case updates::Depot_State_VERIFIED:
        NORV_LOG_INFO("UpdateReady?: no, depot '%s' has not finished downloading...\n", depot.name().c_str());
        return false;
      default:
        break;
    }
  }
  // A required depot that is ABSENT (or LOCKED) would make an incomplete build look ready.
  if (!_are_next_depots_present()) {
    NORV_LOG_INFO("UpdateReady?: no, a depot the next build needs is not present.\n");
    return false;
  }
  return true;
}

// Judges from the storage alone, without a request. If the build is not ready, the status is left
// as it was.
void pipeline_impl::_initial_check_for_updates_ready() {
  if (_is_next_build_ready()) _set_status(updates::Status_State_UPDATE_READY, "");
}

}  // namespace norv::pipeline
