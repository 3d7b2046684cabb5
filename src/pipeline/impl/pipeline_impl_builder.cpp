/*
 * Builds a pipeline core in one pass: create rejects an empty configuration, makes sure the data
 * folder exists and hands over to build, which gathers the identifier, the downloader and the
 * storage before it constructs the core. The data folder comes first because the downloader's job
 * folder lies inside it. Values already set on the builder win over derived ones. A failure to
 * derive or save the identifier does not stop the build.
 */
#include "pipeline/impl/pipeline_impl_builder.h"

#include <stdexcept>
#include <utility>

#include "downloader/downloader.h"
#include "downloader/downloader_config.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "foundation/uuid/uuid.h"
#include "logging/log.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/secure_storage/secure_storage.h"
#include "platform/system_info.h"

namespace norv::pipeline {
namespace {

constexpr norv::filesystem::perms k_data_folder_mode = static_cast<norv::filesystem::perms>(0755);

}  // namespace

std::shared_ptr<pipeline_impl> pipeline_impl_builder::create(
    std::shared_ptr<const pipeline_configuration> configuration, pipeline_impl_options options) {
  pipeline_impl_builder builder(std::move(configuration), options);
  if (!builder.configuration_) throw std::runtime_error("Invalid configuration");
  const norv::filesystem::path data_folder(builder.configuration_->data_folder);
  // The service keeps its depots here and installs them as root: no other account may write in
  // it, but the console user's programs read the depots below.
  if (!norv::filesystem::exists(data_folder))
    norv::filesystem::create_directories_with_mode(data_folder, k_data_folder_mode);
  // May be null; createDownloader then makes one from the host list.
  builder.downloader_ = builder.configuration_->downloader;
  return builder.build();
}

std::shared_ptr<pipeline_impl> pipeline_impl_builder::build() {
  std::string identifier = machine_identifier_.empty() ? createMachineIdentifier() : machine_identifier_;
  // 0 means that no interval was set, so the core gets kDefaultUpdateCheckInterval, 86400.
  const std::uint32_t interval =
      update_check_interval_ != 0 ? update_check_interval_ : kDefaultUpdateCheckInterval;
  auto downloader = createDownloader();
  auto storage = storage_ ? storage_ : std::make_shared<pipeline_file_storage>(configuration_);
  // A shared_ptr has to take the core here: that is what makes shared_from_this work when the core
  // later creates its download groups.
  return std::shared_ptr<pipeline_impl>(new pipeline_impl(
      configuration_, std::move(storage), std::move(downloader), interval, std::move(identifier), options_));
}

std::shared_ptr<norv::downloader::Downloader> pipeline_impl_builder::createDownloader() {
  if (downloader_) return downloader_;
  norv::downloader::DownloaderConfig config;
  config.backends = {0, 1};
  // Needs two hosts: with fewer, at() throws std::out_of_range, which leaves create. A
  // configuration with its own downloader has returned above and needs none here.
  config.acceleratedHost = configuration_->pipeline_hosts.at(0);
  config.standardHost = configuration_->pipeline_hosts.at(1);
  // Job files go to the pipeline's own private folder, not a shared temporary one.
  const norv::filesystem::path job_folder = norv::filesystem::path(configuration_->data_folder) / "tmp";
  std::error_code error;
  if (norv::filesystem::make_private_folder(job_folder, error))
    config.jobFolder = job_folder.string();
  else
    NORV_LOG_WARN("Cannot prepare the private download folder %s: %s", job_folder.string().c_str(),
                  error.message().c_str());
  return norv::downloader::Downloader::create(config, true);
}

std::string pipeline_impl_builder::createMachineIdentifier() {
  if (!configuration_) {
    NORV_LOG_ERROR("Canary::createMachineIdentifier: Invalid configuration");
    return {};
  }
  const canary_settings settings = configuration_->canary;
  const norv::platform::SecureStorage::Location location{norv::platform::SecureStorage::Scope::LocalMachine,
                                                         settings.registry_key.c_str()};
  {
    // A saved identifier is returned as it is, so it stays the same across builds even if its
    // source changes. The block ends this storage object before a second one is opened for
    // writing.
    norv::platform::SecureStorage stored(settings.storage_value_name, location);
    std::string value = stored.Get();
    if (!value.empty()) return value;
  }
  std::string identifier;
  try {
    std::string source;
    if (settings.identifier_kind == 1) {
      // Without a machine id the source is random, so only the saved value can keep the identifier
      // the same for the next build.
      if (auto machine_id = norv::platform::SystemInfo::GetMachineId())
        source = *machine_id;
      else
        source = utils::uuid::UuidV4().ToString();
    } else {
      source = norv::platform::SystemInfo::GetMachineSerial();
    }
    identifier = norv::platform::sha256Hex(source);
    NORV_LOG_INFO("Canary - Generated machine identifier %s", identifier.c_str());
    norv::platform::SecureStorage storage(settings.storage_value_name, location);
    if (storage.Get() != identifier) storage.Set(identifier);
    NORV_LOG_INFO("Canary - Saved machine identifier");
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("Failed to save Canary machine identifier: %s", error.what());
    if (auto handler = configuration_->reporting_handler.lock())
      handler->report_error("pipeline_impl_builder", "Failed to save Canary machine identifier");
  }
  // If only saving failed, this is still the derived identifier; if deriving failed, it is empty.
  // build passes it on either way.
  return identifier;
}

}  // namespace norv::pipeline
