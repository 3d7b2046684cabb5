#pragma once
// Feature conditions: a depository may carry a depot "features_config" whose "features.json"
// lists items, each with conditions (a feature flag, a platform, a region list) and the depots
// to drop when the conditions do not hold. feature_conditions reads that file for a usage and
// removes the depots of failing items from the depository, their cached capsules and their
// unpacked files.
//
// Ownership and threads: owned by the pipeline core and called only under its writer lock; it
// keeps no state of its own besides what it was given. The cache and error hooks run on the
// calling thread, inside that lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/application/pipeline_configuration.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::pipeline {

inline constexpr const char* kFeaturesConfigDepot = "features_config";
inline constexpr std::int32_t kFeatureConfigErrorCode = 800;

// Whether `region` passes the condition: ALLOW needs it in the codes, RESTRICT needs it absent
// (ASCII letter case ignored); an INVALID or unknown type fails.
bool check_region_valid(const std::string& region, const updates::RegionCondition& condition);

// Whether all conditions of the item hold: its flag (looked up in `feature_flags`, else its
// default) is on, its platform is any or win, and `region` passes its region condition.
bool check_conditions_valid(const updates::FeatureConfig_Item& item, const std::string& region,
                            const std::map<std::string, bool>& feature_flags);

class feature_conditions {
 public:
  using cache_remover = std::function<void(const std::string& mac)>;
  using error_sink = std::function<void(std::int32_t code, const std::string& message)>;

  enum class read_outcome {
    read,      // the file was read
    no_depot,  // the depository has no features_config depot: it has no conditions
    failed,    // the depot is not present or the file is unreadable; the error was set
  };

  feature_conditions(std::shared_ptr<pipeline_storage> storage,
                     std::shared_ptr<const pipeline_configuration> configuration, cache_remover remove_cached,
                     error_sink set_error);

  // Reads "features.json" of the usage's features_config depot into `config` (left empty unless
  // read).
  read_outcome get_features_config(updates::FeatureConfig& config, updates::Depot_Usage usage);

  // Drops the depots of every item whose conditions fail. False when the configuration could not
  // be read (error 800 set): then nothing was filtered and the caller must not announce the
  // build, since region and flag restrictions would otherwise fail open.
  bool filter_depository_by_conditions(updates::Depot_Usage usage);

 private:
  void drop_depot(updates::Depot_Usage usage, const updates::Depot& depot, const std::string& item_name);

  std::shared_ptr<pipeline_storage> storage_;
  std::shared_ptr<const pipeline_configuration> configuration_;
  cache_remover remove_cached_;
  error_sink set_error_;
};

}  // namespace norv::pipeline
