/*
 * Removes from a stored build the depots whose feature conditions do not hold.
 * filter_depository_by_conditions reads features.json from the build's features-configuration
 * depot, tests each item against the region and the feature flags, and passes the depots named by
 * a failing item to drop_depot. That clears the depot's dependency entries, cached download,
 * unpacked folder and record. A configuration that cannot be read is reported through the error
 * sink and stops the filter before anything is dropped, while a build without such a depot passes
 * unfiltered.
 */
#include "pipeline/core/feature_conditions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/filesystem/operations.h"
#include "foundation/strings/format.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "pipeline/core/depot_folders.h"

namespace norv::pipeline {

namespace {

std::string ascii_lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Compares without regard to case. With the codes "DE" and "at", region "de" passes ALLOW and
// fails RESTRICT. An empty code list makes ALLOW refuse every region and RESTRICT accept every
// region.
bool check_region_valid(const std::string& region, const updates::RegionCondition& condition) {
  if (condition.type() == updates::RegionCondition_ConditionType_INVALID) {
    NORV_LOG_ERROR("check_conditions_valid -- cond type is invalid!\n");
    return false;
  }
  const std::string wanted = ascii_lower(region);
  const bool found = std::any_of(condition.codes().begin(), condition.codes().end(),
                                 [&](const std::string& code) { return ascii_lower(code) == wanted; });
  switch (condition.type()) {
    case updates::RegionCondition_ConditionType_ALLOW:
      return found;
    case updates::RegionCondition_ConditionType_RESTRICT:
      return !found;
    // A type this code does not know refuses the region, as INVALID does.
    default:
      return false;
  }
}

// Flag, platform and region are tested in that order, and the first that fails decides. A flag or
// region condition that is not set counts as met.
bool check_conditions_valid(const updates::FeatureConfig_Item& item, const std::string& region,
                            const std::map<std::string, bool>& feature_flags) {
  const char* name = item.name().c_str();
  NORV_LOG_INFO("check_conditions_valid - '%s'\n", name);
  const auto& conditions = item.conditions();
  if (conditions.has_flag_must_be_enabled()) {
    const auto& flag = conditions.flag_must_be_enabled();
    const auto known = feature_flags.find(flag.flag());
    // A configured value wins over the item's default: a flag configured as false is disabled even
    // if its default is true. The default applies when the configuration does not know the flag.
    const bool enabled = known != feature_flags.end() ? known->second : flag.default_();
    if (!enabled) {
      NORV_LOG_INFO(
          "check_conditions_valid - %s - feature flag '%s' is disabled. Current item will be skipped!\n",
          name, flag.flag().c_str());
      return false;
    }
  }
  if (conditions.platform_only() != updates::FeatureConditions_Platform_any &&
      conditions.platform_only() != updates::FeatureConditions_Platform_win) {
    NORV_LOG_INFO(
        "check_conditions_valid - %s - current platform does not match conditions. Current item will "
        "be skipped!\n",
        name);
    return false;
  }
  if (conditions.has_region() && !check_region_valid(region, conditions.region())) {
    NORV_LOG_INFO(
        "check_conditions_valid - %s - region '%s' does not match conditions. Current item will be "
        "skipped!\n",
        name, region.c_str());
    return false;
  }
  NORV_LOG_INFO("check_conditions_valid - '%s' - all conditions were met\n", name);
  return true;
}

feature_conditions::feature_conditions(std::shared_ptr<pipeline_storage> storage,
                                       std::shared_ptr<const pipeline_configuration> configuration,
                                       cache_remover remove_cached, error_sink set_error)
    : storage_(std::move(storage)),
      configuration_(std::move(configuration)),
      remove_cached_(std::move(remove_cached)),
      set_error_(std::move(set_error)) {}

// Tells three cases apart: no_depot leaves an empty config and reports no error, failed has called
// the error sink, and read means that config holds the file's content.
feature_conditions::read_outcome feature_conditions::get_features_config(updates::FeatureConfig& config,
                                                                         updates::Depot_Usage usage) {
  // Cleared first, so that with no_depot the caller loops over an empty list and not over old
  // items.
  config.Clear();
  updates::Depot depot;
  try {
    depot = storage_->get_depot(storage_->get_build_id(usage), kFeaturesConfigDepot);
  } catch (const std::out_of_range& error) {
    NORV_LOG_WARN("Exception %s - Depository does not support `%s` depot! It seems to be downgrade case...\n",
                  error.what(), kFeaturesConfigDepot);
    return read_outcome::no_depot;
  }
  // The depot is listed but not PRESENT, so its conditions are unknown. This is an error, unlike a
  // build that has no such depot.
  if (depot.state() != updates::Depot_State_PRESENT) {
    const std::string message = utils::string::Format("Depository misses `%s` depot!", kFeaturesConfigDepot);
    NORV_LOG_ERROR("%s", message.c_str());
    set_error_(kFeatureConfigErrorCode, message);
    return read_outcome::failed;
  }
  const auto file = std::filesystem::path(depot.local_folder()) / "features.json";
  // Unknown fields are ignored, so a file with additional fields still parses; enum names must
  // match in case.
  if (!util::protobuf::proto_from_json_file(file.string(), config, /*ignore_unknown_fields=*/true,
                                            /*case_insensitive_enum_parsing=*/false)) {
    const std::string message = "An error occurred while parsing features config file!";
    NORV_LOG_ERROR("%s", message.c_str());
    // Discards whatever the parser had filled in before it failed.
    config.Clear();
    set_error_(kFeatureConfigErrorCode, message);
    return read_outcome::failed;
  }
  return read_outcome::read;
}

bool feature_conditions::filter_depository_by_conditions(updates::Depot_Usage usage) {
  // A copy taken before the loop, so drop_depot can remove records while the loop walks the list.
  const std::vector<updates::Depot> depots = storage_->get_depots(storage_->get_build_id(usage));
  updates::FeatureConfig config;
  // Just `failed` ends the filter; no_depot goes on with an empty config and returns true.
  if (get_features_config(config, usage) == read_outcome::failed) return false;
  for (const auto& item : config.configurations()) {
    // The region comes from the CURRENT build even when NEXT is being filtered.
    const std::string region = storage_->get_region(updates::Depot_Usage_CURRENT);
    if (check_conditions_valid(item, region, configuration_->feature_flags)) continue;
    const auto& names = item.actions().conditional_depots();
    for (const auto& depot : depots)
      if (std::find(names.begin(), names.end(), depot.name()) != names.end())
        drop_depot(usage, depot, item.name());
  }
  return true;
}

void feature_conditions::drop_depot(updates::Depot_Usage usage, const updates::Depot& depot,
                                    const std::string& item_name) {
  const char* name = depot.name().c_str();
  NORV_LOG_INFO(
      "Found a depot ('%s') which does not fit the '%s' conditions. Removing it from depository and "
      "cleaning up caches if exists\n",
      name, item_name.c_str());
  // Dependency entries go before the record, since the dependency pass throws when a depot depends
  // on a name the build does not have.
  storage_->remove_depot_dependency(usage, depot.name());
  if (remove_cached_) remove_cached_(depot.mac());
  const std::filesystem::path data_folder(configuration_->data_folder);
  std::error_code error;
  // The error_code overload does not throw; a folder whose status cannot be read counts as missing
  // and is skipped.
  if (!depot.local_folder().empty() && std::filesystem::exists(depot.local_folder(), error)) {
    if (!lies_inside_depots(data_folder, depot.local_folder())) {
      // The folder is read back from a stored file: never delete outside the depots folder.
      NORV_LOG_WARN("Depot ('%s') names the folder '%s' outside the depots folder; it is left in place.\n",
                    name, depot.local_folder().c_str());
    } else {
      NORV_LOG_INFO(
          "Depot ('%s') which does not fit the '%s' conditions has already files unpacked... Trying to "
          "remove them...\n",
          name, item_name.c_str());
      // A failed removal is logged and nothing more: the record is still removed below, so files
      // may stay behind without one.
      const std::uint64_t removed =
          norv::filesystem::remove_all(norv::filesystem::path(depot.local_folder()), error);
      if (!error) {
        NORV_LOG_INFO("Files and directories for depot ('%s') were removed successfully. Num: %llu.\n", name,
                      static_cast<unsigned long long>(removed));
      } else {
        NORV_LOG_WARN(
            "There were errors while removing depot ('%s') or nothing is removed(?). Removed number: "
            "%llu. Err code: %d. Error message: %s\n",
            name, static_cast<unsigned long long>(removed), error.value(), error.message().c_str());
      }
    }
  }
  // Comes last, so an exception in an earlier step leaves the record in the storage.
  storage_->remove_depot(usage, depot.name());
}

}  // namespace norv::pipeline
