#pragma once
// The pipeline's memory between runs, behind two abstract interfaces.
//
// pipeline_read_only_storage declares the queries (slots 0 to 19); pipeline_storage adds the
// operations that change or save state (slots 20 to 48), holds the pipeline configuration and
// implements two helpers of its own: get_valid_channel and fixup_depository_depot_states. The
// only implementation is pipeline_file_storage (JSON files in the configuration's data folder).
// The virtual slots keep their order: callers in other components are built against it.
//
// The depository by usage is CURRENT for usage 1 and NEXT for usage 2; other usages throw
// "Unsupported depository usage" unless an operation says otherwise. The depository by build id
// is CURRENT when its build id matches, else NEXT, else "Unknown depository : <build id>"
// (CURRENT wins when both match). The depot by build id and name is the first depot of that
// depository with exactly that name, else "<name> : unknown depot in <build id>". Results are
// copies.
//
// Ownership and threads: held by shared pointer by the pipeline core, its timer and keymaster,
// and the capsule reader; any thread may call any operation. Each implementation guards its
// state with one reader/writer lock that is not re-entrant and is taken last in the pipeline's
// lock order: queries take it shared, changes exclusively, for the whole operation.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/application/pipeline_configuration.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/access_groups.h"
#include "pipeline/storage/storage_errors.h"

namespace norv::pipeline {

namespace updates = norv::protocol::updates;

class pipeline_read_only_storage {
 public:
  virtual ~pipeline_read_only_storage() = default;

  // Loads CURRENT, NEXT, the keys and the access groups from the data folder.
  virtual void prepare() = 0;

  // version, build_id and branch of the depository by usage (app_id stays empty).
  virtual updates::DepositoryInfo get_depository_info(updates::Depot_Usage usage) const = 0;
  virtual updates::Depository get_depository(updates::Depot_Usage usage) const = 0;
  virtual updates::Depository get_depository_for_build(const std::string& build_id) const = 0;
  virtual updates::Depot get_depot(const std::string& build_id, const std::string& depot_name) const = 0;
  // One Depot_Info (as get_depot_info gives it) per depot in `state`, in depot order.
  virtual updates::DepotList get_depot_list_in_state(const std::string& build_id, updates::Depot_State state,
                                                     bool with_details) const = 0;
  virtual updates::DepotList get_depot_list(const std::string& build_id, bool with_details) const = 0;
  virtual std::vector<updates::Depot> get_depots_in_state(const std::string& build_id,
                                                          updates::Depot_State state) const = 0;
  virtual std::vector<updates::Depot> get_depots(const std::string& build_id) const = 0;
  // Reads through get_depot; takes no lock itself.
  virtual updates::Depot_State get_depot_state(const std::string& build_id,
                                               const std::string& depot_name) const = 0;
  // name, state and the given build id; with details also local_folder and files.
  virtual updates::Depot_Info get_depot_info(const std::string& build_id, const std::string& depot_name,
                                             bool with_details) const = 0;
  // The stored channel, read from its file on every call and passed through get_valid_channel.
  virtual updates::Channel get_channel_configuration() const = 0;
  // The stored periodic-check settings, read from their file on every call.
  virtual updates::PeriodicCheck get_periodic_check_configuration() const = 0;
  virtual std::string get_build_id(updates::Depot_Usage usage) const = 0;
  virtual std::string get_region(updates::Depot_Usage usage) const = 0;
  // Whether the offline depots archive at `path` (a folder holding "depots.zip", or the archive
  // itself) carries CURRENT's version (letter case ignored) or a newer one.
  virtual bool is_local_depots_version_current(const std::string& path) const = 0;
  virtual bool is_local_depots_version_newer(const std::string& path) const = 0;
  // Throws key_not_found.
  virtual updates::Key get_key(const std::string& key_name) const = 0;
  // Whether the keys must be fetched again.
  virtual bool are_keys_json_missing() const = 0;
};

class pipeline_storage : public pipeline_read_only_storage {
 public:
  using configuration_ptr = std::shared_ptr<const pipeline_configuration>;

  explicit pipeline_storage(configuration_ptr configuration) : configuration_(std::move(configuration)) {}

  // Clears CURRENT for usage 1, NEXT for any other usage, and saves it.
  virtual void clear_depository(updates::Depot_Usage usage) = 0;
  // CURRENT becomes NEXT, NEXT is cleared; saves CURRENT, then NEXT.
  virtual void promote_next_to_current() = 0;
  virtual void store_next_depository(const updates::Depository& depository) = 0;
  // Compare and set: the depot takes `new_state` only when it is in `expected`; then its
  // depository is saved and the result is true. Otherwise nothing changes or is written.
  virtual bool change_depot_state(const std::string& build_id, const std::string& depot_name,
                                  updates::Depot_State expected, updates::Depot_State new_state) = 0;
  // Every depot of CURRENT (usage 1) or NEXT (any other usage) takes the state; saves it.
  virtual void set_all_depot_states(updates::Depot_Usage usage, updates::Depot_State state) = 0;
  // The depot of the context's build and name takes its local folder and files; saves; true.
  virtual bool update_depot_files(const updates::Depot_DownloadContext& context) = 0;
  // fixup_depository_depot_states on CURRENT (usage 1) or NEXT (other usages); saves nothing.
  virtual void fixup_depot_states(updates::Depot_Usage usage) = 0;
  // An empty CURRENT region becomes the system's country code (usage 1), an empty NEXT region
  // becomes CURRENT's (usage 2); the changed depository is saved. Other usages do nothing.
  virtual void fill_missing_region(updates::Depot_Usage usage) = 0;
  virtual void remove_depot(updates::Depot_Usage usage, const std::string& depot_name) = 0;
  virtual void remove_depot_dependency(updates::Depot_Usage usage, const std::string& depot_name) = 0;
  // NEXT becomes the argument in memory only.
  virtual void set_next_depository(updates::Depository depository) = 0;
  virtual void set_channel_configuration(const updates::Channel& channel) = 0;
  virtual void set_periodic_check_configuration(const updates::PeriodicCheck& periodic_check) = 0;
  // Merges the group's keys into the key map (a stored key with a newer last_modified stays).
  virtual void add_keys(const updates::AccessGroup& group) = 0;
  virtual void clear_keys() = 0;

  // Access groups: the application and additional groups by uuid, and which group each build
  // uses. Every change saves all three lists unless said otherwise.
  virtual access_group_entry get_build_group(const std::string& build_id) const = 0;
  virtual void set_build_group(const std::string& build_id, const std::string& uuid) = 0;
  virtual std::string get_build_group_uuid(const std::string& build_id) const = 0;
  virtual void set_application_group(const access_group_entry& group) = 0;
  virtual access_group_entry get_application_group(const std::string& uuid) const = 0;
  virtual void remove_build_group(const std::string& build_id) = 0;
  virtual std::map<std::string, std::uint64_t> get_additional_groups() const = 0;
  virtual void set_additional_groups(const std::map<std::string, std::uint64_t>& groups) = 0;
  // Throws group_not_found.
  virtual access_group_entry get_additional_group(const std::string& uuid) const = 0;
  // Saves only when the uuid was not there yet.
  virtual void add_additional_group(const std::string& uuid) = 0;
  virtual void remove_additional_group(const std::string& uuid) = 0;
  virtual void update_additional_group(const access_group_entry& group) = 0;
  // Sets and saves when the group exists; false (and nothing saved) when it does not.
  virtual bool set_additional_group_last_modified(const std::string& uuid, std::uint64_t last_modified) = 0;
  virtual bool set_application_group_last_modified(const std::string& uuid, std::uint64_t last_modified) = 0;

  // The channel with an empty name or host replaced by the configuration's default, and a host
  // that is not exactly one of the allowed pipeline hosts replaced by the default host; each
  // replacement is logged as a warning. Password and access groups stay.
  updates::Channel get_valid_channel(const updates::Channel& channel) const;

  // Work that a run left unfinished starts over: DOWNLOADING, DOWNLOADED, VERIFYING and VERIFIED
  // depots go back to REQUESTED, an INVALID depot becomes ABSENT (logged as an error); LOCKED,
  // the signature states and unknown values stay and are logged as errors.
  static void fixup_depository_depot_states(updates::Depository& depository);

 protected:
  const configuration_ptr& configuration() const { return configuration_; }

 private:
  const configuration_ptr configuration_;
};

}  // namespace norv::pipeline
