// pipeline_impl: the status and the smaller settings operations.
#include <utility>

#include "logging/log.h"
#include "pipeline/impl/pipeline_impl.h"
#include "transport/cache/cache_manager.h"
#include "transport/download/keymaster.h"
#include "transport/download/keys_refresh_download_group.h"

namespace norv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

// Holds the rules by which the pipeline's status changes, and a few operations that clients call.
// Changes made here pass through _set_status or _set_error, and both forget depot_error_, the
// record of which depots caused the present error and which state it replaced. _set_depot_error
// puts that record back, and _clear_depot_error uses it to return. _finish_update_if_complete
// turns a download into UPDATE_READY or an error. Methods named with a leading underscore take no
// lock themselves, while the others take the reader or writer lock first.
void pipeline_impl::_set_status(State state, const std::string& message) {
  NORV_LOG_DEBUG("Changing pipeline client status to %d", static_cast<int>(state));
  depot_error_.reset();
  status_.set_status(state, message);
}

void pipeline_impl::_set_error(std::int32_t code, const std::string& message) {
  NORV_LOG_WARN("encountered error: '%s'\n", message.c_str());
  depot_error_.reset();
  status_.set_error(code, message);
}

void pipeline_impl::_set_depot_error(const std::string& build_id, const std::string& depot_name,
                                     std::int32_t code, const std::string& message) {
  // A second depot's error joins the first's; an error that something else raised stays with
  // its owner (nothing here would know what state to return to).
  std::optional<depot_error_owner> owner = std::move(depot_error_);
  // Starting from NO_UPDATES, a failure of D1 makes an owner that remembers NO_UPDATES and lists
  // D1; a failure of D3 then finds UPDATER_ERROR, keeps that owner and joins the list. The status
  // goes back to NO_UPDATES once both are PRESENT.
  if (status_.state() != updates::Status_State_UPDATER_ERROR) owner = depot_error_owner{status_.state(), {}};
  // This resets depot_error_, so the owner is kept in a local and put back afterwards.
  _set_error(code, message);
  if (!owner) return;
  owner->depots.emplace(build_id, depot_name);
  depot_error_ = std::move(owner);
}

void pipeline_impl::_clear_depot_error(const std::string& build_id, const std::string& depot_name) {
  if (!depot_error_ || depot_error_->depots.erase({build_id, depot_name}) == 0) return;
  if (!depot_error_->depots.empty()) return;
  NORV_LOG_INFO("Depot %s is present now: the error of its download no longer stands", depot_name.c_str());
  // The replaced state is passed by value, so it survives when _set_status resets depot_error_.
  _set_status(depot_error_->replaced, "");
}

bool pipeline_impl::_has_next_depots_in_progress() const {
  return depot_states_->has_next_depots_in_progress();
}

void pipeline_impl::_finish_update() {
  cache_->prune();
  _set_status(updates::Status_State_UPDATE_READY, "");
}

void pipeline_impl::_finish_update_if_complete() {
  // In other states a depot's arrival must not change the status: an error stays, and a check
  // still running is not cut short.
  const State state = status_.state();
  if (state != updates::Status_State_UPDATE_DOWNLOADING && state != updates::Status_State_UPDATE_UNPACKING)
    return;
  if (_has_next_depots_in_progress()) return;
  // Nothing is pending any more: the build is ready only when everything it needs is present.
  // A required depot left ABSENT (no key for it) would otherwise be installed as missing.
  if (_are_next_depots_present())
    _finish_update();
  else
    _set_error(kUnpackErrorCode, "The update cannot be completed: a required depot is not present");
}

void pipeline_impl::finish_update_if_complete() {
  WriterLockGuard guard(*this);
  _finish_update_if_complete();
}

bool pipeline_impl::try_set_status(State expected, State new_state) {
  WriterLockGuard guard(*this);
  // Test and change happen under one writer lock, so the status cannot move between them; false
  // means that another state was found and left alone.
  if (status_.state() != expected) return false;
  _set_status(new_state, "");
  return true;
}

bool pipeline_impl::is_auto_update_needed() {
  ReaderLockGuard guard(*this);
  return timer_.get_periodic_check().download_automatically() &&
         status_.state() == updates::Status_State_UPDATE_READY;
}

void pipeline_impl::enable_update(bool enabled, bool reset_to_defaults) {
  WriterLockGuard guard(*this);
  NORV_LOG_DEBUG("Update permission changed from %d to %d with reset = %d\n", update_enabled_ ? 1 : 0,
                 enabled ? 1 : 0, reset_to_defaults ? 1 : 0);
  update_enabled_ = enabled;
  if (reset_to_defaults) {
    NORV_LOG_DEBUG("reset periodic check\n");
    updates::PeriodicCheck check;
    check.set_check_periodically(enabled);
    check.set_download_automatically(enabled);
    // The configured interval, as reset_to_defaults keeps it: with 0 every tick would be due.
    check.set_interval_in_seconds(timer_.configured_interval());
    // Set before the timer is started below, so that it starts with the new settings.
    timer_.set_periodic_check(check);
  }
  if (enabled)
    timer_.start();
  else
    timer_.stop();
}

void pipeline_impl::notify_protection_keys_used() {
  WriterLockGuard guard(*this);
  NORV_LOG_INFO("Received request to reset keys status...\n");
  // Other states are kept, so an update under way is not reset to NO_UPDATES.
  if (keymaster_ && status_.state() == updates::Status_State_FEATURE_KEYS_AVAILABLE)
    _set_status(updates::Status_State_NO_UPDATES, "");
  NORV_LOG_INFO("Keys status was reset.\n");
}

void pipeline_impl::purge() {
  WriterLockGuard guard(*this);
  NORV_LOG_INFO("pipeline_impl : purge");
  storage_->clear_depository(updates::Depot_Usage_NEXT);
  updates::Channel channel;
  channel.set_pipeline_host(configuration_->pipeline_host);
  channel.set_name(configuration_->channel_name);
  channel.set_password(configuration_->channel_password);
  storage_->set_channel_configuration(channel);
  if (keymaster_) keymaster_->set_additional_groups_uuids({});
  if (update_enabled_) timer_.reset_to_defaults();
  // Storage and channel are changed before the restart, so that _load_storage and _start work from
  // the cleared NEXT build and the configured channel.
  _stop();
  _load_storage();
  _start();
}

void pipeline_impl::set_channel(const updates::Channel& channel) {
  WriterLockGuard guard(*this);
  updates::Channel copy = channel;
  if (copy.pipeline_host().empty())
    copy.set_pipeline_host(storage_->get_channel_configuration().pipeline_host());
  // The groups go to the keymaster and are cleared from the copy below, so the stored channel
  // configuration does not hold them.
  keymaster_->set_additional_groups_uuids(
      std::vector<std::string>(channel.access_groups().begin(), channel.access_groups().end()));
  copy.clear_access_groups();
  storage_->set_channel_configuration(copy);
}

std::map<std::string, std::string> pipeline_impl::_make_request_headers() const {
  return {{"norv-install-id", machine_identifier_},
          {"norv-app-version", storage_->get_depository_info(updates::Depot_Usage_CURRENT).version()}};
}

void pipeline_impl::_verify_keys_json_exists() {
  const std::string build_id = storage_->get_build_id(updates::Depot_Usage_CURRENT);
  if (!storage_->are_keys_json_missing() || build_id.empty()) return;
  if (!keys_refresh_group_)
    keys_refresh_group_ =
        std::make_shared<keys_refresh_download_group>(downloader_, shared_from_this(), keymaster_);
  keys_refresh_group_->add_access_group({storage_->get_build_group_uuid(build_id), build_id});
  // Additional groups are asked for with the same build id as the build's own group.
  for (const auto& [uuid, last_modified] : storage_->get_additional_groups())
    keys_refresh_group_->add_access_group({uuid, build_id});
  if (!keys_refresh_group_->redownload_keys()) return;
  if (keys_refresh_group_->wait_for_keys_processing())
    NORV_LOG_INFO("Finished downloading missing keys for build %s", build_id.c_str());
  else
    NORV_LOG_INFO("Failed to downloading missing keys for build %s", build_id.c_str());
}

void pipeline_impl::_report_unpack_error(const char* category, const std::string& message) {
  NORV_LOG_ERROR("%s", message.c_str());
  // The message goes through "%s" because it can contain file names or error texts with percent
  // signs, which would otherwise be read as format directives.
  if (auto handler = reporting_handler_.lock()) handler->report_error(category, "%s", message.c_str());
}

}  // namespace norv::pipeline
