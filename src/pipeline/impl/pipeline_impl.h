#pragma once
// pipeline_impl: the update pipeline's single state object. It owns the storage, the
// downloader, the keymaster, the capsule cache, the periodic timer and the download groups,
// holds the published status and the two change callbacks, and implements the download
// context through which the groups and jobs report back.
//
// Ownership: always owned by a std::shared_ptr (built by pipeline_impl_builder); groups and
// jobs hold it weakly. A job may outlive the core: its worker may hold the core last while it
// reports a result, so the core can end on that worker before the job does. So nothing the core
// hands to groups and jobs points back into it: they get shared or weak pointers and copies, and
// the capsule-cache stream a delta job keeps shares its open count with the cache. Deferred
// depot-request jobs hold a plain pointer and are counted; the destructor raises the "shutting
// down" flag first (so no job queues a successor) and waits for the count to reach zero before
// anything is torn down.
//
// Threads: router threads (public methods), downloader workers (context slots), the background
// queue (scheduled checks and deferred depot requests) and the thread that drops the last
// owner. One reader/writer lock, not re-entrant, guards the object: public methods and context
// slots take it; every underscore operation assumes its caller holds the writer lock. Status
// and depot callbacks run under the writer lock and must not call a locking method.
//
// The operations are spread over files by concern: pipeline_impl.cpp (life cycle, context
// slots), pipeline_impl_status.cpp (status and settings), pipeline_impl_check.cpp (update
// checks), pipeline_impl_depots.cpp (depot requests and features) and pipeline_impl_flow.cpp
// (download, verification and unpacking of capsules).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/application/pipeline_configuration.h"
#include "foundation/threading/reference_counter.h"
#include "foundation/threading/rw_lock.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/core/depot_state_machine.h"
#include "pipeline/core/feature_conditions.h"
#include "pipeline/core/periodic_update_timer.h"
#include "pipeline/core/pipeline_status.h"
#include "pipeline/pipeline_download_context.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::downloader {
class Downloader;
}

namespace norv::pipeline {

class cache_manager;
class capsule_download_group;
class check_download_group;
class details_download_group;
class keymaster;
class keys_refresh_download_group;

// Error codes the core sets itself (the groups and jobs bring their own).
inline constexpr std::int32_t kInvalidSignatureErrorCode = 703;
inline constexpr std::int32_t kUnpackErrorCode = 704;

struct pipeline_impl_options {
  // Delay of the deferred re-query of requested CURRENT depots.
  std::int64_t depot_request_requery_ms = 15000;
};

class pipeline_impl : public pipeline_download_context,
                      public std::enable_shared_from_this<pipeline_impl>,
                      public utils::threading::RWLock {
 public:
  using State = updates::Status_State;
  using status_callback = std::function<void(const updates::Status&)>;
  using depot_info_callback = std::function<void(const updates::Depot_Info&)>;

  // Throws std::runtime_error "Invalid downloader", "Invalid storage", "Invalid keymaster" or
  // "Invalid configuration", checked in that order. Loads the storage; starts nothing.
  pipeline_impl(std::shared_ptr<const pipeline_configuration> configuration,
                std::shared_ptr<pipeline_storage> storage,
                std::shared_ptr<norv::downloader::Downloader> downloader, std::uint32_t update_check_interval,
                std::string machine_identifier, pipeline_impl_options options = {});
  ~pipeline_impl() override;

  // --- public operations (the facade's); writer lock unless said otherwise
  void start();
  void stop();
  void reset();
  void purge();
  State check_for_updates();
  State download_updates();
  updates::Depot_Info download_depot(const std::string& depot_name);
  void finish_update_if_complete();
  bool try_set_status(State expected, State new_state);
  void enable_update(bool enabled, bool reset_to_defaults);
  void notify_protection_keys_used();
  void set_channel(const updates::Channel& channel);
  void set_download_automatically(bool download_automatically);
  void set_status_callback(status_callback callback);
  void set_depot_info_callback(depot_info_callback callback);
  // Reader lock.
  updates::Status get_status();
  bool is_auto_update_needed();
  bool is_update_enabled();
  updates::PeriodicCheck get_periodic_check();
  updates::Depository get_current_depository();
  updates::Depository get_next_depository();
  updates::Depot get_depot(const std::string& build_id, const std::string& depot_name);
  // No lock.
  std::string get_current_build_id();
  std::shared_ptr<pipeline_storage> get_storage();
  static bool check_region_valid(const std::string& region, const updates::RegionCondition& condition);

  // The timer's callback: runs a scheduled check under the writer lock.
  void on_update_timer();

  // --- pipeline_download_context
  updates::Channel get_channel() override;
  std::shared_ptr<const pipeline_configuration> get_configuration() override;
  std::string get_current_region() override;
  void on_update_check_result(const update_check_result& result) override;
  void on_update_details_result(const update_details_result& result) override;
  void on_unpack_started() override;
  void on_depot_downloaded(const updates::Depot_DownloadContext& context) override;
  void remove_cache_entry(const std::string& cache_key) override;
  void set_error(std::int32_t error_code, const std::string& message) override;
  void set_progress(updates::Status_ProgressType type, float percent, float rate, std::uint64_t download_size,
                    std::uint64_t expected_size) override;
  void set_retry_countdown(std::int32_t code, std::uint32_t countdown) override;
  bool set_depot_state(const updates::Depot_DownloadContext& context, updates::Depot_State from,
                       updates::Depot_State to) override;
  std::shared_ptr<ireporting_handler> get_reporting_handler() override;
  void set_depot_error(const updates::Depot_DownloadContext& context, std::int32_t error_code,
                       const std::string& message) override;

 private:
  enum class deferred_kind { download_depot, query_depot_requests };

  // Life cycle (pipeline_impl.cpp).
  void _start();
  void _stop();
  void _load_storage();
  void schedule_depot_request_query(deferred_kind kind);
  void run_deferred_depot_request_query(deferred_kind kind, bool cancelled);

  // Status and settings (pipeline_impl_status.cpp).
  void _set_status(State state, const std::string& message);
  void _set_error(std::int32_t code, const std::string& message);
  // An error of one depot: its status goes once the depot is PRESENT (_clear_depot_error).
  void _set_depot_error(const std::string& build_id, const std::string& depot_name, std::int32_t code,
                        const std::string& message);
  // The depot is PRESENT: its error no longer stands. When no other depot's error is left, the
  // state that the errors replaced returns, as if none had been.
  void _clear_depot_error(const std::string& build_id, const std::string& depot_name);
  void _finish_update();
  void _finish_update_if_complete();
  bool _has_next_depots_in_progress() const;
  std::map<std::string, std::string> _make_request_headers() const;
  void _verify_keys_json_exists();
  void _report_unpack_error(const char* category, const std::string& message);

  // Update checks (pipeline_impl_check.cpp).
  void _on_update_timer();
  State _check_for_updates();
  bool _has_new_build_to_download(const update_details_result& result);
  void _lock_undisclosed_depots(updates::Depot_Usage usage);
  // Whether a NEXT build other than CURRENT waits whole: no depot of it between REQUESTED and
  // VERIFIED, and every depot it needs PRESENT. Logs the reason when not.
  bool _is_next_build_ready() const;
  void _initial_check_for_updates_ready();

  // Depot requests and feature conditions (pipeline_impl_depots.cpp).
  updates::Depot_Info _download_depot(const std::string& depot_name);
  State _download_updates();
  void _process_depository_requests(updates::Depot_Usage usage);
  bool _set_depot_state(const std::string& build_id, const std::string& depot_name, updates::Depot_State from,
                        updates::Depot_State to);
  void _query_depot_requests();
  void _on_update_available();
  bool _are_next_depots_present() const;
  void _process_feature_config_depot(updates::Depot_Usage usage);
  void _on_depot_present(const std::string& depot_name);

  // Capsules (pipeline_impl_flow.cpp).
  void _prepare_download_context(updates::Depot_DownloadContext& context, const updates::Depot& depot,
                                 updates::Depot_Usage usage);
  void _process_capsule_download(updates::Depot_Usage usage);
  void _process_depot(updates::Depot_DownloadContext& context);
  bool _verify_depot(const updates::Depot_DownloadContext& context);
  bool _unpack_depot(updates::Depot_DownloadContext& context);
  void _update_depot_to_present(const updates::Depot_DownloadContext& context);
  std::filesystem::path private_temp_folder() const;

  // First, so it goes last: the other holders among the members (the timer, the keymaster, the
  // depot state machine, the feature conditions) go before it, and whoever sees the storage gone
  // knows that every member of the core has gone.
  const std::shared_ptr<pipeline_storage> storage_;
  const std::filesystem::path data_folder_;
  periodic_update_timer timer_;
  bool started_ = false;
  const std::shared_ptr<const pipeline_configuration> configuration_;
  std::unique_ptr<cache_manager> cache_;
  std::shared_ptr<keymaster> keymaster_;
  std::shared_ptr<norv::downloader::Downloader> downloader_;  // let go of last by the destructor
  std::shared_ptr<check_download_group> check_group_;
  std::shared_ptr<details_download_group> details_group_;
  std::shared_ptr<keys_refresh_download_group> keys_refresh_group_;
  std::shared_ptr<capsule_download_group> capsule_group_;
  // Set from the configuration in the member list, before the constructor's body gives it to the
  // keymaster; the status reports to it too.
  const std::weak_ptr<ireporting_handler> reporting_handler_;
  pipeline_status status_;
  // Set while the status is an error that depots raised: the state it replaced and the depots
  // (build id, name) it stands for. Every other status change drops it.
  struct depot_error_owner {
    State replaced;
    std::set<std::pair<std::string, std::string>> depots;
  };
  std::optional<depot_error_owner> depot_error_;
  depot_info_callback depot_info_callback_;
  std::unique_ptr<depot_state_machine> depot_states_;
  std::unique_ptr<feature_conditions> features_;
  const std::unordered_set<std::string> uncached_depot_names_{"norvcorvidaplus"};
  bool depot_request_query_scheduled_ = false;
  bool update_enabled_ = true;
  std::atomic<bool> shutting_down_{false};
  utils::threading::ReferenceCounter deferred_jobs_;
  const std::string machine_identifier_;
  const pipeline_impl_options options_;
};

}  // namespace norv::pipeline
