#pragma once
// The product's configuration of the update pipeline: the default channel, the canary settings
// and the pipeline configuration record built from the application paths and the feature flags.
// Called on the caller's thread; the feature-flag store must exist.

#include <memory>
#include <string>

#include "config/application/pipeline_configuration.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::configuration::application {

// "10.0.17763": the lowest system version the product supports.
std::string default_minimum_os_version();

// The default channel: the first pipeline base URL, "public", no password, no access groups.
norv::protocol::updates::Channel make_default_channel();

norv::pipeline::canary_settings make_canary_settings();

// A new record with the defaults; an empty override counts as no override.
std::shared_ptr<const norv::pipeline::pipeline_configuration> make_pipeline_configuration(
    std::weak_ptr<norv::pipeline::ireporting_handler> reporting_handler = {},
    std::shared_ptr<norv::downloader::Downloader> downloader = {}, const std::string& application_id_override = {},
    const std::string& minimum_os_version_override = {});

}  // namespace norv::configuration::application
