#pragma once
// The record through which the product tells the update pipeline who it is: its identifier on the
// update service, its data folder, its default channel and hosts, the key that signs its depots,
// where its canary machine identifier is kept, the lowest system version it supports, and the
// feature flags that steer the pipeline.
//
// A record is built once by make_pipeline_configuration (product_configuration.h), shared through
// a shared pointer and never changed, so any thread may read it without a lock. It owns its
// strings, lists and flag snapshot, shares the downloader and observes the reporting handler.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norv::downloader {
class Downloader;
}

namespace norv::pipeline {

class ireporting_handler;

// How the pipeline finds or makes its canary machine identifier.
struct canary_settings {
  // 1: the hashed machine identifier; any other value: the machine serial.
  std::uint32_t identifier_kind = 0;
  // The secure-storage value name of the stored identifier.
  std::string storage_value_name;
  // The registry key under which that value lives.
  std::wstring registry_key;
};

// The three flags copied into the record, in this order.
struct pipeline_flags {
  bool update_interval_from_config_file_enabled = false;
  bool xdelta_enabled = false;
  bool pipelinejson_accessgroups_enabled = false;
};

class pipeline_configuration {
 public:
  pipeline_configuration(std::string data_folder, std::string application_id, std::string pipeline_host,
                         std::string channel_name, std::string channel_password,
                         std::vector<std::string> access_groups, std::string minimum_os_version,
                         std::string application_key, std::string application_key_copy, canary_settings canary,
                         std::vector<std::string> pipeline_hosts, pipeline_flags flags,
                         std::map<std::string, bool> feature_flags,
                         std::weak_ptr<ireporting_handler> reporting_handler,
                         std::shared_ptr<norv::downloader::Downloader> downloader)
      : data_folder(std::move(data_folder)),
        application_id(std::move(application_id)),
        channel_name(std::move(channel_name)),
        pipeline_host(std::move(pipeline_host)),
        channel_password(std::move(channel_password)),
        access_groups(std::move(access_groups)),
        minimum_os_version(std::move(minimum_os_version)),
        application_key(std::move(application_key)),
        application_key_copy(std::move(application_key_copy)),
        canary(std::move(canary)),
        pipeline_hosts(std::move(pipeline_hosts)),
        update_interval_from_config_file_enabled(flags.update_interval_from_config_file_enabled),
        xdelta_enabled(flags.xdelta_enabled),
        pipelinejson_accessgroups_enabled(flags.pipelinejson_accessgroups_enabled),
        feature_flags(std::move(feature_flags)),
        reporting_handler(std::move(reporting_handler)),
        downloader(std::move(downloader)) {}

  const std::string data_folder;
  const std::string application_id;
  const std::string channel_name;
  const std::string pipeline_host;
  const std::string channel_password;
  const std::vector<std::string> access_groups;
  const std::string minimum_os_version;
  const std::string application_key;
  const std::string application_key_copy;
  const canary_settings canary;
  const std::vector<std::string> pipeline_hosts;
  const bool update_interval_from_config_file_enabled;
  const bool xdelta_enabled;
  const bool pipelinejson_accessgroups_enabled;
  const std::map<std::string, bool> feature_flags;  // a snapshot taken when the record was built
  const std::weak_ptr<ireporting_handler> reporting_handler;
  const std::shared_ptr<norv::downloader::Downloader> downloader;
};

}  // namespace norv::pipeline
