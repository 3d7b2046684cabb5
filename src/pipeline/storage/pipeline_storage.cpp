/*
 * Repairs two kinds of input before they are relied on: an update channel and the depot states of
 * a depository. The channel is handled as a copy, its name first and then its host, with defaults
 * from the configuration given at construction. The depot pass is static, edits the caller's
 * message in place and leaves saving to the caller.
 */
#include "pipeline/storage/pipeline_storage.h"

#include <algorithm>

#include "logging/log.h"

namespace norv::pipeline {

updates::Channel pipeline_storage::get_valid_channel(const updates::Channel& channel) const {
  updates::Channel valid = channel;
  if (valid.name().empty()) {
    NORV_LOG_WARN("Empty update channel name provided.\nProceeding with default name.");
    valid.set_name(configuration_->channel_name);
  }
  if (valid.pipeline_host().empty()) {
    NORV_LOG_WARN("Empty update server hostname provided.\nProceeding with default server.");
    valid.set_pipeline_host(configuration_->pipeline_host);
    // The default host is used as configured and is not looked up in the allowed list, here or in
    // the fallback below.
    return valid;
  }
  // Hosts are compared byte for byte: a host that differs in letter case or by a trailing "/"
  // is not on the list.
  const auto& allowed = configuration_->pipeline_hosts;
  if (std::find(allowed.begin(), allowed.end(), valid.pipeline_host()) != allowed.end()) return valid;
  NORV_LOG_WARN("Invalid provided update server hostname: %s\nProceeding with default server.",
                valid.pipeline_host().c_str());
  valid.set_pipeline_host(configuration_->pipeline_host);
  return valid;
}

void pipeline_storage::fixup_depository_depot_states(updates::Depository& depository) {
  for (auto& depot : *depository.mutable_depots()) {
    switch (depot.state()) {
      case updates::Depot::INVALID:
        NORV_LOG_ERROR("Depot state is INVALID!!!");
        depot.set_state(updates::Depot::ABSENT);
        break;
      case updates::Depot::ABSENT:
      case updates::Depot::PRESENT:
        break;
      case updates::Depot::REQUESTED:
      case updates::Depot::DOWNLOADING:
      case updates::Depot::DOWNLOADED:
      case updates::Depot::VERIFYING:
      case updates::Depot::VERIFIED:
        // REQUESTED is written over itself, so a second pass over the same depository changes no
        // state.
        depot.set_state(updates::Depot::REQUESTED);
        break;
      default:  // LOCKED, the signature states and values the schema does not name
        NORV_LOG_ERROR("Unknown depot state!!!!");
        break;
    }
  }
}

}  // namespace norv::pipeline
