#pragma once
// pipeline_download_context: how the download groups and jobs report back to the pipeline and
// read what they need of it. The pipeline core implements it (deriving from it first, so that a
// pointer to the core is a pointer to the context); groups and jobs hold it by weak pointer and
// lock it for each call, skipping the call when the pipeline is gone.
//
// Threads: called on the downloader's worker threads, a job's progress-timer thread, or the
// thread that starts a group. Every operation but the destructor and get_configuration takes the
// pipeline's reader/writer lock, which is not re-entrant: never call one from inside a callback
// the pipeline runs under its writer lock (the status and depot-information callbacks).
//
// The virtual slots keep their order: the download components are built against it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/application/pipeline_configuration.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/access_groups.h"

namespace norv::pipeline {

class ireporting_handler;

// What the check group hands over when its batch has ended.
struct update_check_result {
  std::string build_id;  // the update document's build, as decimal text; empty when it was not read
  std::vector<access_group_def> access_groups;  // groups whose key time stamp is newer than the stored one
};

// What the details group hands over when its batch has ended.
struct update_details_result {
  norv::protocol::updates::Depository depository;  // the build the details document describes
  std::string access_group;                        // the build's access group
  bool keys_received = false;                      // the keymaster reported keys from this group's jobs
};

class pipeline_download_context {
 public:
  virtual ~pipeline_download_context() = default;

  // The stored channel with its access groups replaced by the keymaster's, in order. Reader lock.
  virtual norv::protocol::updates::Channel get_channel() = 0;
  // The configuration the pipeline was built from. No lock.
  virtual std::shared_ptr<const pipeline_configuration> get_configuration() = 0;
  // CURRENT's region. Reader lock.
  virtual std::string get_current_region() = 0;
  // The check group's batch ended. Writer lock.
  virtual void on_update_check_result(const update_check_result& result) = 0;
  // The details group's batch ended. Writer lock.
  virtual void on_update_details_result(const update_details_result& result) = 0;
  // UPDATE_DOWNLOADING becomes UPDATE_UNPACKING; in any other state nothing happens. Writer lock.
  virtual void on_unpack_started() = 0;
  // A capsule arrived: verify, cache, unpack. Writer lock.
  virtual void on_depot_downloaded(const norv::protocol::updates::Depot_DownloadContext& context) = 0;
  // Drops the capsule cached under `cache_key` (the depot's hash text). Writer lock.
  virtual void remove_cache_entry(const std::string& cache_key) = 0;
  // UPDATER_ERROR with this code and message. Writer lock.
  virtual void set_error(std::int32_t error_code, const std::string& message) = 0;
  // Fills the status's progress and publishes the status. Writer lock.
  virtual void set_progress(norv::protocol::updates::Status_ProgressType type, float percent, float rate,
                            std::uint64_t download_size, std::uint64_t expected_size) = 0;
  // Sets error_code and retry_countdown and publishes the status; the state stays. Writer lock.
  virtual void set_retry_countdown(std::int32_t code, std::uint32_t countdown) = 0;
  // Compare and set of the depot's state for the context's build and depot: true when the depot
  // was in `from` and is now in `to`. Writer lock.
  virtual bool set_depot_state(const norv::protocol::updates::Depot_DownloadContext& context,
                               norv::protocol::updates::Depot_State from,
                               norv::protocol::updates::Depot_State to) = 0;
  // The reporting handler, or empty when none was set or its owner released it. Reader lock.
  virtual std::shared_ptr<ireporting_handler> get_reporting_handler() = 0;
  // UPDATER_ERROR with this code and message, raised by the download of the context's depot: a
  // depot that ends PRESENT later takes its error back. Writer lock. A context that does not
  // track depot errors sets the error as set_error does.
  virtual void set_depot_error(const norv::protocol::updates::Depot_DownloadContext& /*context*/,
                               std::int32_t error_code, const std::string& message) {
    set_error(error_code, message);
  }
};

}  // namespace norv::pipeline
