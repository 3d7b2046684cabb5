#pragma once
// details_download_group: the details document of a new build and, through the keymaster, the key
// documents of its access group (and of the groups the pipeline asks for), as one batch. When the
// last job has ended the pipeline gets one on_update_details_result.
//
// Threads: prepare_jobs and ensure_keys_content_jobs on the pipeline's thread; set_details and
// the keymaster's call-back on the downloader's workers. Two locks, in this order:
// - the batch mutex serialises what changes the batch (prepare_jobs, set_details,
//   ensure_keys_content_jobs, reset) and is held while the keymaster is asked for key jobs;
// - the mutex guards the result and the set of groups whose key jobs were added in this batch.
//   The keymaster's checkers take it in their call-back while they hold their own lock, so the
//   keymaster is never called with it held.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "pipeline/pipeline_download_context.h"
#include "transport/download/download_group.h"

namespace norv::pipeline {

class keymaster;

class details_download_group : public download_group {
 public:
  details_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                         std::weak_ptr<pipeline_download_context> context, std::weak_ptr<keymaster> keys);

  // Resets the group and queues the details document; false while one still downloads or when
  // the pipeline is gone. The caller starts the group.
  bool prepare_jobs(const std::string& details_url, const std::map<std::string, std::string>& headers);
  // The details document's result: kept, its build's group recorded with the keymaster, and the
  // group's key document fetched at once (unless this batch has it already).
  void set_details(const update_details_result& details);
  // Queues key documents for the groups; false while a key document of this group runs. The
  // caller starts the group.
  bool ensure_keys_content_jobs(const std::vector<access_group_def>& groups);

  void reset() override;
  void on_downloads_complete() override;

 private:
  // Under the batch mutex, without the mutex.
  bool add_key_content_jobs(const std::vector<access_group_def>& groups);

  const std::weak_ptr<pipeline_download_context> context_;
  const std::weak_ptr<keymaster> keymaster_;
  std::mutex batch_mutex_;
  std::unordered_set<std::string> content_job_groups_;
  std::mutex mutex_;
  update_details_result result_;
};

}  // namespace norv::pipeline
