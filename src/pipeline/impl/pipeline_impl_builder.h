#pragma once
// pipeline_impl_builder: assembles the pipeline core from a configuration. It makes sure the
// data folder exists, reads the machine identifier from secure storage (or derives and saves
// one), creates the downloader unless the configuration carries one and the JSON file storage,
// and constructs the core. Building starts nothing: no check, no download, no timer.
//
// A short-lived value used only by the facade's constructor, on the caller's thread.

#include <cstdint>
#include <memory>
#include <string>

#include "config/application/pipeline_configuration.h"
#include "pipeline/impl/pipeline_impl.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::downloader {
class Downloader;
}

namespace norv::pipeline {

inline constexpr std::uint32_t kDefaultUpdateCheckInterval = 86400;

class pipeline_impl_builder {
 public:
  // Throws std::runtime_error "Invalid configuration" for an empty configuration; the errors of
  // the file system, the downloader and the core's constructor pass through.
  static std::shared_ptr<pipeline_impl> create(std::shared_ptr<const pipeline_configuration> configuration,
                                               pipeline_impl_options options = {});

  std::shared_ptr<pipeline_impl> build();
  // The stored identifier, or a new one (SHA-256 text of the machine identity, the machine serial
  // or a random UUID) saved for the next build. Empty when even the derivation failed.
  std::string createMachineIdentifier();
  std::shared_ptr<norv::downloader::Downloader> createDownloader();

 private:
  explicit pipeline_impl_builder(std::shared_ptr<const pipeline_configuration> configuration,
                                 pipeline_impl_options options)
      : configuration_(std::move(configuration)), options_(options) {}

  std::shared_ptr<const pipeline_configuration> configuration_;
  std::shared_ptr<pipeline_storage> storage_;
  std::shared_ptr<norv::downloader::Downloader> downloader_;
  std::uint32_t update_check_interval_ = 0;
  std::string machine_identifier_;
  pipeline_impl_options options_;
};

}  // namespace norv::pipeline
