/*
 * Gathers the product's paths, default channel, canary settings and flag values into one immutable
 * pipeline record. make_pipeline_configuration draws on the other functions here and takes the
 * rest from the path functions and the flag store. A caller can replace only the application
 * identifier and the minimum system version.
 */
#include "config/application/product_configuration.h"

#include "config/application/application_constants.h"
#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "platform/paths/paths.h"

namespace norv::configuration::application {
namespace {

// The identifier kind follows the product's own default identifier, not a caller's override.
constexpr const char* kProductApplicationId = "corvidaplus4";
constexpr std::uint32_t kHashedMachineIdentifier = 1;
constexpr std::uint32_t kMachineSerial = 0;

}  // namespace

std::string default_minimum_os_version() { return "10.0.17763"; }

norv::protocol::updates::Channel make_default_channel() {
  norv::protocol::updates::Channel channel;
  channel.set_pipeline_host(norv::paths::default_pipeline_base_url());
  channel.set_name(norv::paths::default_update_channel_name());
  channel.set_password(norv::paths::default_channel_password());
  return channel;
}

norv::pipeline::canary_settings make_canary_settings() {
  // The braces fill canary_settings by position, so this list must keep the struct's field order.
  return {norv::paths::default_application_id() == kProductApplicationId ? kHashedMachineIdentifier
                                                                          : kMachineSerial,
          canary_machine_identifier_key, norv::paths::product_registry_data_key()};
}

std::shared_ptr<const norv::pipeline::pipeline_configuration> make_pipeline_configuration(
    std::weak_ptr<norv::pipeline::ireporting_handler> reporting_handler,
    std::shared_ptr<norv::downloader::Downloader> downloader, const std::string& application_id_override,
    const std::string& minimum_os_version_override) {
  namespace keys = norv::util::feature_flags::keys;
  const auto channel = make_default_channel();
  const auto& store = *norv::util::feature_flags::features::instance();
  // Also filled by position, and with three bools a swapped pair would still compile. A flag that
  // was never set reads false here but has no entry in the get_all() map passed below.
  const norv::pipeline::pipeline_flags flags{
      store.is_enabled(keys::update_interval_from_config_file_enabled, false),
      store.is_enabled(keys::xdelta_enabled, false),
      store.is_enabled(keys::pipelinejson_accessgroups_enabled, false)};

  // The neighbouring strings are told apart by position alone. The constructor takes the host
  // before the channel name, although the record declares those fields the other way round. The
  // access groups are copied out of the protobuf field into a vector, so the record does not
  // depend on the local channel.
  return std::make_shared<const norv::pipeline::pipeline_configuration>(
      norv::paths::program_data_root(),
      application_id_override.empty() ? norv::paths::default_application_id() : application_id_override,
      channel.pipeline_host(), channel.name(), channel.password(),
      std::vector<std::string>(channel.access_groups().begin(), channel.access_groups().end()),
      minimum_os_version_override.empty() ? default_minimum_os_version() : minimum_os_version_override,
      norv::paths::product_public_key(), norv::paths::product_public_key_copy(), make_canary_settings(),
      norv::paths::pipeline_base_urls(), flags, store.get_all(), std::move(reporting_handler),
      std::move(downloader));
}

}  // namespace norv::configuration::application
