// installer::_install_regional_files: the regional variants of a depot's files, settled inside the
// depot folder before its files are copied. A variant whose region condition holds for the
// current region replaces its base file; every other variant is deleted.

#include <optional>
#include <string>
#include <system_error>

#include "foundation/filesystem/operations.h"
#include "installer/depot_paths.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "pipeline/impl/pipeline.h"

namespace norv::installer {
namespace {

// The depot folder joined with a manifest path, or nothing (logged) for a path that could leave it.
std::optional<filesystem::path> inside_depot(const filesystem::path& depot_folder,
                                             const std::string& manifest_text) {
  const auto relative = depot_relative_path(manifest_text);
  if (!relative) {
    NORV_LOG_ERROR("Refusing a depot path that leaves the depot folder: %s\n", manifest_text.c_str());
    return std::nullopt;
  }
  return depot_folder / *relative;
}

}  // namespace

void installer::_install_regional_files(const norv::protocol::updates::Depot& depot,
                                        const norv::protocol::installer::Installer& section) {
  NORV_LOG_INFO("Starting processing regional files for %s...\n", depot.name().c_str());
  const filesystem::path depot_folder(depot.local_folder());
  for (const auto& regional : section.regional_files()) {
    for (const auto& variant : regional.region_variants()) {
      const auto variant_path = inside_depot(depot_folder, variant.src());
      const auto base_path = inside_depot(depot_folder, regional.src());
      if (!variant_path || !base_path) continue;
      // Asked afresh for every variant: the current depository may change during an install.
      const std::string region = pipeline_ ? pipeline_->get_current_depository().region() : std::string();
      if (!norv::pipeline::pipeline::check_region_valid(region, variant.region())) {
        filesystem::remove(*variant_path);  // a variant that cannot be deleted ends the install
        continue;
      }
      NORV_LOG_INFO("One of region condition is met for current region (%s). Substituting '%s' with '%s'.\n",
                    region.c_str(), regional.src().c_str(), variant.src().c_str());
      std::error_code error;
      filesystem::rename(*variant_path, *base_path, error);
      if (error) {
        NORV_LOG_ERROR(
            "Error occurred during moving region files (see details above). Error code: %d. Error message: "
            "'%s'.\n",
            error.value(), error.message().c_str());
      }
    }
  }
  NORV_LOG_INFO("Finished processing regional files for %s...\n", depot.name().c_str());
}

}  // namespace norv::installer
