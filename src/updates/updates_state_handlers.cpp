// The update state and configuration handlers of the updates endpoint: depositories and their
// depots, the status, the channel, the periodic check, the update permission and the commands
// check now, download, reset and purge. Each works on the endpoint's pipeline, which takes its own
// lock; a refusal changes nothing in the pipeline and sends no broadcast.

#include <string>

#include "foundation/strings/format.h"
#include "logging/log.h"
#include "norv/common_protocol/message.pb.h"
#include "router/router.h"
#include "updates/channel_name.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_paths.h"

namespace norv::updates {
namespace {

namespace msg = norv::protocol::updates;
using norv::protocol::Result;

constexpr const char* kInvalidVerb = "Invalid verb";
// on_install answers with the same text from a literal of its own, and its test compares that text
// exactly, so the two should change together.
constexpr const char* kUpdateDisabled = "Update is disabled!";

// The enumerator's name, empty for a value without one.
std::string status_state_name(msg::Status_State state) {
  // A protobuf enum field can hold a number that has no enumerator, for which the lookup returns
  // null.
  const auto* value = msg::Status_State_descriptor()->FindValueByNumber(state);
  return value != nullptr ? value->name() : std::string();
}

// Every depot of `depository` as a Depot.Info of its build; with `files`, also its file list.
msg::DepotList depot_list(const msg::Depository& depository, bool files) {
  msg::DepotList list;
  for (const auto& depot : depository.depots()) {
    auto* info = list.add_depot();
    info->set_name(depot.name());
    info->set_state(depot.state());
    info->set_local_folder(depot.local_folder());
    // The build id belongs to the depository and not to the depot, so all entries of one list
    // carry the same one.
    info->set_build_id(depository.build_id());
    if (files) *info->mutable_files() = depot.files();
  }
  return list;
}

}  // namespace

updates_endpoint_impl::status updates_endpoint_impl::on_info(request_ptr r) {
  return r->complete_with_payload(pipeline_->get_current_depository());
}

updates_endpoint_impl::status updates_endpoint_impl::on_next_info(request_ptr r) {
  return r->complete_with_payload(pipeline_->get_next_depository());
}

updates_endpoint_impl::status updates_endpoint_impl::on_status(request_ptr r) {
  return r->complete_with_payload(pipeline_->get_status());
}

// Does not ask is_update_enabled, unlike on_check_now and on_download, so the handler itself lets
// a reset through while updates are disabled. The supported devices are refreshed after the
// pipeline has been reset, not before.
updates_endpoint_impl::status updates_endpoint_impl::on_reset(request_ptr r) {
  pipeline_->reset();
  update_supported_devices();
  return r->complete();
}

// Works like on_reset, with the same refresh afterwards. The reply carries no result of the purge.
updates_endpoint_impl::status updates_endpoint_impl::on_purge(request_ptr r) {
  pipeline_->purge();
  update_supported_devices();
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_channel(request_ptr r) {
  if (r->is_get()) {
    const msg::Channel stored = pipeline_->get_channel();
    // Copied field by field, so a field added to Channel stays out of the answer until it is
    // copied here too.
    msg::Channel answer;
    answer.set_pipeline_host(stored.pipeline_host());
    answer.set_name(stored.name());
    answer.set_password(stored.password());
    *answer.mutable_access_groups() = stored.access_groups();
    return r->complete_with_payload(answer);
  }
  if (!r->is_set()) return r->complete_with_error(Result::INVALID_ARG, kInvalidVerb);

  msg::Channel channel;
  r->unpack_payload_or_throw(channel);
  // Checked before set_channel, so a bad name leaves the stored channel as it was and nothing is
  // broadcast. The caller gets INVALID_ARG with an empty text; the reason is only in the log.
  if (!is_valid_channel_name(channel.name())) {
    NORV_LOG_ERROR("Channel contains invalid characters! (Only use a-z, 0-9, _)\n");
    return r->complete_with_error(Result::INVALID_ARG, "");
  }
  pipeline_->set_channel(channel);
  // Subscribers get the channel as the request sent it, not read back from the pipeline as
  // on_periodic_check does.
  norv::router::send_broadcast(paths::channel, &channel, nullptr);
  return r->complete();
}

// The verb is looked at before the permission: GET answers while updates are disabled, and a verb
// other than GET or SET gets INVALID_ARG and not UNAUTHORIZED.
updates_endpoint_impl::status updates_endpoint_impl::on_periodic_check(request_ptr r) {
  if (r->is_get()) return r->complete_with_payload(pipeline_->get_periodic_check());
  if (!r->is_set()) return r->complete_with_error(Result::INVALID_ARG, kInvalidVerb);
  if (!pipeline_->is_update_enabled()) return r->complete_with_error(Result::UNAUTHORIZED, kUpdateDisabled);

  msg::PeriodicCheck requested;
  r->unpack_payload_or_throw(requested);
  // The only field taken from the request; others in the payload are ignored. The broadcast below
  // therefore sends the settings read back from the pipeline and not the request.
  pipeline_->set_download_automatically(requested.download_automatically());
  const msg::PeriodicCheck settings = pipeline_->get_periodic_check();
  norv::router::send_broadcast(paths::periodic_check, &settings, nullptr);
  return r->complete();
}

// Does not ask is_update_enabled, since this is the handler that turns updates on again after they
// were disabled.
updates_endpoint_impl::status updates_endpoint_impl::on_enable(request_ptr r) {
  msg::EnableUpdate requested;
  if (!r->unpack_payload(requested)) return r->complete_with_error(Result::INVALID_ARG, "Invalid Payload");
  pipeline_->enable_update(requested.enabled(), requested.reset_to_defaults());
  // The change is announced on the periodic check path with the settings as they are after the
  // call; nothing is broadcast on the "/updates/enable" path itself.
  const msg::PeriodicCheck settings = pipeline_->get_periodic_check();
  norv::router::send_broadcast(paths::periodic_check, &settings, nullptr);
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_check_now(request_ptr r) {
  if (!pipeline_->is_update_enabled()) return r->complete_with_error(Result::UNAUTHORIZED, kUpdateDisabled);
  const auto state = pipeline_->check_for_updates();
  // The returned state tells whether the check began. Any other state is a refusal and is named in
  // the text: UPDATE_READY would give "Pipeline is not in a valid state (UPDATE_READY)".
  if (state != msg::Status::CHECKING_FOR_UPDATES) {
    std::string text = "Pipeline is not in a valid state (";
    text.append(status_state_name(state)).append(")");
    return r->complete_with_error(Result::FAULTED, text);
  }
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_download(request_ptr r) {
  if (!pipeline_->is_update_enabled()) return r->complete_with_error(Result::UNAUTHORIZED, kUpdateDisabled);
  // Judged like on_check_now by the state that comes back, but the refusal text does not name that
  // state.
  if (pipeline_->download_updates() != msg::Status::UPDATE_DOWNLOADING)
    return r->complete_with_error(Result::FAULTED, "Pipeline is not in a valid state!");
  return r->complete();
}

updates_endpoint_impl::status updates_endpoint_impl::on_depots(request_ptr r) {
  return r->complete_with_payload(depot_list(pipeline_->get_current_depository(), false));
}

// Unlike on_depots, this list includes each depot's files, so the answer can be much larger.
updates_endpoint_impl::status updates_endpoint_impl::on_next_depots(request_ptr r) {
  return r->complete_with_payload(depot_list(pipeline_->get_next_depository(), true));
}

// `requested` is both question and answer for GET: its name selects the depot and the other fields
// are then filled in. The payload is unpacked before the verb is looked at, so a request without
// one fails there whatever its verb.
updates_endpoint_impl::status updates_endpoint_impl::on_depot_info(request_ptr r) {
  msg::Depot_Info requested;
  r->unpack_payload_or_throw(requested);

  if (r->is_get()) {
    // A copy of its own, so that state, folder, files and build id all come from the same moment
    // even if the pipeline changes meanwhile.
    const msg::Depository current = pipeline_->get_current_depository();
    for (const auto& depot : current.depots()) {
      if (depot.name() != requested.name()) continue;
      requested.set_state(depot.state());
      requested.set_local_folder(depot.local_folder());
      requested.set_build_id(current.build_id());
      for (const auto& file : depot.files()) requested.add_files(file);
      NORV_LOG_INFO("updates_endpoint_impl::on_depot_info() {depot = %s name = %s state = %d}\n",
                    depot.name().c_str(), requested.name().c_str(), static_cast<int>(depot.state()));
      return r->complete_with_payload(requested);
    }
    return r->complete_with_error(
        Result::INVALID_ARG, utils::string::Format("Could not find depot with name '%s'!", requested.name().c_str()));
  }
  if (r->is_set()) {
    const msg::Depot_Info requested_depot = pipeline_->download_depot(requested.name());
    // download_depot reports failure through an empty name, so the name has to be tested before
    // the result is sent as an answer.
    if (requested_depot.name().empty())
      return r->complete_with_error(Result::INVALID_ARG, utils::string::Format("An error occurred depot with name '%s'!",
                                                                               requested.name().c_str()));
    return r->complete_with_payload(requested_depot);
  }
  return r->complete_with_error(Result::INVALID_ARG, "Only GET/SET are supported!");
}

}  // namespace norv::updates
