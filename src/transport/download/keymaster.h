#pragma once
// keymaster: the pipeline's access groups and the way their keys reach the storage.
//
// The group lists (additional groups, application groups, build → group) and the keys live in the
// storage; the keymaster decides what goes into the lists and when a group's keys are accepted,
// and never reads a key. Work on keys happens in batches: each batch is one keymaster_checker,
// which creates one key job per group (keymaster_download_jobs.h) in a download group, applies
// the documents as they arrive, and leaves the keymaster when its last job has been counted.
//
// Ownership: the pipeline core owns the keymaster by shared pointer; the keymaster owns its
// checkers; checkers and jobs hold the keymaster, the context and each other weakly.
//
// Threads: each keymaster operation takes the keymaster's lock (reader for
// get_access_group_uuids, writer for the others); each checker operation takes the checker's
// lock; checkers remove themselves from the set under the set's own mutex, so batches of several
// groups can run at once. Lock order: pipeline, keymaster, checker, set mutex, storage. A
// checker calls the keys-updated call-back holding its own lock: the call-back may take its
// group's lock but must not call back into the same checker.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/threading/non_copyable.h"
#include "foundation/threading/rw_lock.h"
#include "pipeline/access_groups.h"
#include "pipeline/pipeline_download_context.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::pipeline {

class download_group;
class keymaster_checker;

using keys_updated_callback = std::function<void(const access_group_def&)>;

class keymaster : public utils::threading::RWLock, public std::enable_shared_from_this<keymaster> {
 public:
  // Throws std::invalid_argument "Null storage".
  keymaster(std::shared_ptr<pipeline_storage> storage, std::weak_ptr<ireporting_handler> reporting_handler);
  ~keymaster() override;

  // Adds an additional group (lastModified 0) unless it is there.
  void add_access_group(const std::string& uuid);
  // The additional groups' uuids, ascending.
  std::vector<std::string> get_access_group_uuids() const;
  // The additional groups become the list (in its order, each once). Removing any group empties
  // the key store and sets every time stamp the next check compares against to 0.
  void set_additional_groups_uuids(const std::vector<std::string>& uuids);
  // Records that the build uses the group; a new group starts at lastModified 0.
  void add_build_group(const std::string& build_id, const std::string& uuid);

  // A batch of time-stamp jobs for the build's application group and every additional group, in
  // `group`. Nothing when there is no group to ask.
  void prepare_last_modified_jobs(const std::string& build_id, const std::shared_ptr<download_group>& group,
                                  const std::shared_ptr<pipeline_download_context>& context,
                                  const keys_updated_callback& callback);
  // A batch of key jobs for the groups, in `group`. Nothing for an empty list.
  void prepare_content_jobs(const std::vector<access_group_def>& groups, const std::shared_ptr<download_group>& group,
                            const std::shared_ptr<pipeline_download_context>& context,
                            const keys_updated_callback& callback);

  // --- for the checkers
  const std::shared_ptr<pipeline_storage>& storage() const { return storage_; }
  std::shared_ptr<ireporting_handler> reporting_handler() const { return reporting_handler_.lock(); }
  void remove_checker(const keymaster_checker* checker);
  std::size_t checker_count() const;

 private:
  std::shared_ptr<keymaster_checker> add_checker(const std::shared_ptr<pipeline_download_context>& context,
                                                 const keys_updated_callback& callback);

  const std::shared_ptr<pipeline_storage> storage_;
  const std::weak_ptr<ireporting_handler> reporting_handler_;
  mutable std::mutex checkers_mutex_;
  std::unordered_set<std::shared_ptr<keymaster_checker>> checkers_;
};

class keymaster_checker : public utils::threading::RWLock, public std::enable_shared_from_this<keymaster_checker> {
 public:
  keymaster_checker(const std::shared_ptr<keymaster>& owner, const std::shared_ptr<pipeline_download_context>& context,
                    keys_updated_callback callback);
  ~keymaster_checker() override;

  // Create one job per group in the download group (not started) and count it as pending.
  void add_last_modified_jobs(const std::vector<access_group_def>& groups, const std::shared_ptr<download_group>& group);
  void add_content_jobs(const std::vector<access_group_def>& groups, const std::shared_ptr<download_group>& group);

  // One iat.json: the call-back hears of the group when its time stamp is newer than stored.
  void on_last_modified(const std::string& uuid, std::uint32_t last_modified, const std::string& build_id);
  // One content.json: its keys are stored when accepted. Throws group_not_found for an additional
  // group that is no longer listed.
  void on_content(const norv::protocol::updates::AccessGroup& group, const std::string& build_id);
  void on_last_modified_job_done(const std::string& uuid);
  void on_content_job_done(const std::string& uuid);

  std::shared_ptr<ireporting_handler> get_reporting_handler() const;

 private:
  bool _validate_keys(const norv::protocol::updates::AccessGroup& group);
  // Applies the acceptance rule and stores the keys; true when accepted.
  bool accept(const std::shared_ptr<pipeline_storage>& storage, access_group_entry& entry,
              const norv::protocol::updates::AccessGroup& group, const std::string& build_id);
  void job_done(std::unordered_map<std::string, std::uint64_t>& pending, const std::string& uuid);

  const std::weak_ptr<keymaster> keymaster_;
  const std::weak_ptr<pipeline_download_context> context_;
  const keys_updated_callback callback_;
  std::unordered_map<std::string, std::uint64_t> pending_content_jobs_;
  std::unordered_map<std::string, std::uint64_t> pending_last_modified_jobs_;
};

}  // namespace norv::pipeline
