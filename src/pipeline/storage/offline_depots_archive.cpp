// The offline depots archive: "depots.zip", whose entry "offline.json" states the version of the
// depots it carries. Only that version is read here, to compare it with CURRENT's.

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/filesystem/operations.h"
#include "foundation/strings/string_utils.h"
#include "logging/log.h"
#include "logging/zip/zip_reader.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline/storage/pipeline_storage_tools.h"
#include "standins/bounded_json.h"

namespace norv::pipeline {

std::string pipeline_file_storage::get_local_depots_version(const std::string& path) const {
  namespace fs = norv::filesystem;
  if (path.empty()) {
    NORV_LOG_ERROR("Invalid path string\n");
    return {};
  }
  // Errors other than absence while asking for the kind of the path reach the caller.
  fs::path archive(path);
  if (fs::is_directory(archive)) {
    archive = archive / fs::path("depots.zip");
  } else if (!fs::is_regular_file(archive)) {
    NORV_LOG_ERROR("Path to an unexpected file has been provided: %s\n", path.c_str());
    return {};
  }
  const auto manifest = norv::zip::ReadFileFromZipArchive(archive.string(), "offline.json");
  if (!manifest) {
    NORV_LOG_ERROR("Failed to extract depot manifest from the archive due to %s",
                   manifest.GetError().message.c_str());
    return {};
  }
  try {
    std::string refused;
    const auto document = standins::bounded_json::parse(manifest.Value(), &refused);
    if (!document) throw std::runtime_error(refused);
    return document->at("version").get<std::string>();
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("An exception has been occurred during offline depot parse operation: %s\n", error.what());
    return {};
  }
}

bool pipeline_file_storage::is_local_depots_version_current(const std::string& path) const {
  const std::string offline = get_local_depots_version(path);  // no lock: the archive is not our state
  std::string installed;
  {
    utils::threading::ReaderLockGuard guard(lock_);
    installed = current_.version();
  }
  return !offline.empty() && utils::string::IEquals(offline, installed);
}

bool pipeline_file_storage::is_local_depots_version_newer(const std::string& path) const {
  const std::string offline = get_local_depots_version(path);
  std::string installed;
  {
    utils::threading::ReaderLockGuard guard(lock_);
    installed = current_.version();
  }
  return storage_tools::is_version_newer(offline, installed);
}

}  // namespace norv::pipeline
