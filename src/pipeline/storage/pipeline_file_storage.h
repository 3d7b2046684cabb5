#pragma once
// pipeline_file_storage: the pipeline storage kept in JSON files of the configuration's data
// folder.
//
//   pipeline.json        {"currentChannel": Channel}, read on every get_channel_configuration
//   current.json         the CURRENT Depository (an older LegacyDepository form is read too)
//   next.json            the NEXT Depository
//   periodic_check.json  the PeriodicCheck settings, read on every query
//   keys.json            one AccessGroup record whose keys list holds every stored key
//   groups.json          {"additionalGroups": [...], "applicationGroups": [...], "buildGroups": {...}}
//
// CURRENT, NEXT, the keys and the groups live in memory, are loaded by prepare and reach the
// disk through the saves each change makes at once; the channel and the periodic check are never
// cached, so another process's change shows at the next read. A missing or invalid file reads
// as its defaults and never makes an operation throw. Saves replace a file crash-safely
// (state_file.h); a failed save is logged with the file's path and memory keeps the change.
// pipeline.json, current.json, next.json and keys.json hold secrets: they are created with mode
// 0600 and their secret members are redacted in log dumps.
//
// Threads: see pipeline_storage.h. One reader/writer lock guards the members; file reads happen
// under the shared lock and file writes under the exclusive one, so a reader never sees a file
// half-written by this storage. The storage does not lock the files against other processes.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/threading/rw_lock.h"
#include "pipeline/storage/pipeline_storage.h"
#include "pipeline/storage/state_file.h"

namespace norv::pipeline {

class pipeline_file_storage : public pipeline_storage {
 public:
  using group_map = std::map<std::string, access_group_entry>;

  // Keeps the configuration; touches no file and cannot fail.
  explicit pipeline_file_storage(configuration_ptr configuration);
  ~pipeline_file_storage() override;

  void prepare() override;

  updates::DepositoryInfo get_depository_info(updates::Depot_Usage usage) const override;
  updates::Depository get_depository(updates::Depot_Usage usage) const override;
  updates::Depository get_depository_for_build(const std::string& build_id) const override;
  updates::Depot get_depot(const std::string& build_id, const std::string& depot_name) const override;
  updates::DepotList get_depot_list_in_state(const std::string& build_id, updates::Depot_State state,
                                             bool with_details) const override;
  updates::DepotList get_depot_list(const std::string& build_id, bool with_details) const override;
  std::vector<updates::Depot> get_depots_in_state(const std::string& build_id,
                                                  updates::Depot_State state) const override;
  std::vector<updates::Depot> get_depots(const std::string& build_id) const override;
  updates::Depot_State get_depot_state(const std::string& build_id,
                                       const std::string& depot_name) const override;
  updates::Depot_Info get_depot_info(const std::string& build_id, const std::string& depot_name,
                                     bool with_details) const override;
  updates::Channel get_channel_configuration() const override;
  updates::PeriodicCheck get_periodic_check_configuration() const override;
  std::string get_build_id(updates::Depot_Usage usage) const override;
  std::string get_region(updates::Depot_Usage usage) const override;
  bool is_local_depots_version_current(const std::string& path) const override;
  bool is_local_depots_version_newer(const std::string& path) const override;
  updates::Key get_key(const std::string& key_name) const override;
  bool are_keys_json_missing() const override;

  void clear_depository(updates::Depot_Usage usage) override;
  void promote_next_to_current() override;
  void store_next_depository(const updates::Depository& depository) override;
  bool change_depot_state(const std::string& build_id, const std::string& depot_name,
                          updates::Depot_State expected, updates::Depot_State new_state) override;
  void set_all_depot_states(updates::Depot_Usage usage, updates::Depot_State state) override;
  bool update_depot_files(const updates::Depot_DownloadContext& context) override;
  void fixup_depot_states(updates::Depot_Usage usage) override;
  void fill_missing_region(updates::Depot_Usage usage) override;
  void remove_depot(updates::Depot_Usage usage, const std::string& depot_name) override;
  void remove_depot_dependency(updates::Depot_Usage usage, const std::string& depot_name) override;
  void set_next_depository(updates::Depository depository) override;
  void set_channel_configuration(const updates::Channel& channel) override;
  void set_periodic_check_configuration(const updates::PeriodicCheck& periodic_check) override;
  void add_keys(const updates::AccessGroup& group) override;
  void clear_keys() override;

  access_group_entry get_build_group(const std::string& build_id) const override;
  void set_build_group(const std::string& build_id, const std::string& uuid) override;
  std::string get_build_group_uuid(const std::string& build_id) const override;
  void set_application_group(const access_group_entry& group) override;
  access_group_entry get_application_group(const std::string& uuid) const override;
  void remove_build_group(const std::string& build_id) override;
  std::map<std::string, std::uint64_t> get_additional_groups() const override;
  void set_additional_groups(const std::map<std::string, std::uint64_t>& groups) override;
  access_group_entry get_additional_group(const std::string& uuid) const override;
  void add_additional_group(const std::string& uuid) override;
  void remove_additional_group(const std::string& uuid) override;
  void update_additional_group(const access_group_entry& group) override;
  bool set_additional_group_last_modified(const std::string& uuid, std::uint64_t last_modified) override;
  bool set_application_group_last_modified(const std::string& uuid, std::uint64_t last_modified) override;

  // The version that "offline.json" of the offline depots archive states: `path` names the
  // folder that holds "depots.zip" or the archive itself. Empty (and logged as an error) when it
  // cannot be had; an error other than absence while asking for the path's kind is thrown. Takes
  // no lock.
  std::string get_local_depots_version(const std::string& path) const;

 private:
  // Depositories (pipeline_file_storage_depositories.cpp). Callers hold the lock.
  updates::Depository _load_depository(const std::string& path) const;
  void _save_depository(const updates::Depository& depository, state_file& file);
  void save_depository_by_usage(updates::Depot_Usage usage);
  static void convert_legacy_depository(const updates::LegacyDepository& legacy,
                                        updates::Depository& depository);

  updates::Depository& depository_by_usage(updates::Depot_Usage usage);
  const updates::Depository& depository_by_usage(updates::Depot_Usage usage) const;
  // The depository holding `build_id` and its usage (CURRENT wins).
  updates::Depot_Usage usage_of_build(const std::string& build_id) const;
  updates::Depot& depot_by(const std::string& build_id, const std::string& depot_name);
  const updates::Depot& depot_by(const std::string& build_id, const std::string& depot_name) const;
  updates::DepotList depot_list(const std::string& build_id, const updates::Depot_State* state,
                                bool with_details) const;

  // Keys (pipeline_file_storage_keys.cpp). Callers hold the lock.
  void _load_keys();
  void _add_keys(const updates::AccessGroup& group);
  void _save_keys();

  // Access groups (pipeline_file_storage_groups.cpp). Callers hold the lock.
  bool get_groups_from_file(const std::string& path, std::map<std::string, std::string>& build,
                            group_map& application, group_map& additional) const;
  static group_map groups_from_json(const nlohmann::json& value);
  static nlohmann::json groups_to_json(const group_map& groups);
  void _save_groups();

  std::string data_file(const char* name) const;

  utils::threading::RWLock lock_;
  updates::Depository current_;
  updates::Depository next_;
  std::map<std::string, updates::Key> keys_;  // by Key.name; ordered, so keys.json is stable
  std::map<std::string, std::string> build_groups_;
  group_map application_groups_;
  group_map additional_groups_;
  const std::string channel_member_name_ = "currentChannel";

  state_file pipeline_file_;
  state_file current_file_;
  state_file next_file_;
  state_file periodic_check_file_;
  state_file keys_file_;
  state_file groups_file_;
};

// Logs "Skipping invalid group with uuid: '<uuid>'" as an error and sends it as an error event
// to the crash-report front end (nothing is sent when that was never created).
void log_and_report_invalid_uuid(const std::string& uuid);

}  // namespace norv::pipeline
