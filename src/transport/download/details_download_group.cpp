/*
 * Runs the details download and the key downloads that follow from it as one batch, and gives the
 * pipeline the collected result once no download is left. prepare_jobs empties the group and
 * queues the details job; set_details stores what that job found and adds the key job. It has to
 * be called while the details job still counts as running, or the batch would end and report
 * before the keys are fetched.
 */
#include "transport/download/details_download_group.h"

#include "transport/download/json_download_jobs.h"
#include "transport/download/keymaster.h"
#include "transport/download/keymaster_download_jobs.h"

namespace norv::pipeline {

details_download_group::details_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                                               std::weak_ptr<pipeline_download_context> context,
                                               std::weak_ptr<keymaster> keys)
    : download_group(std::move(downloader)), context_(std::move(context)), keymaster_(std::move(keys)) {}

bool details_download_group::prepare_jobs(const std::string& details_url,
                                          const std::map<std::string, std::string>& headers) {
  std::lock_guard batch(batch_mutex_);
  std::lock_guard lock(mutex_);
  // Both refusals come before the reset, so a refused call leaves the current batch and its result
  // as they were.
  if (has_running_job<long_json_download_job>()) return false;
  if (!context_.lock()) return false;
  // The base version is called because this class's own reset() would lock the two mutexes already
  // held here.
  download_group::reset();
  result_ = {};
  content_job_groups_.clear();
  add_memory_job(std::make_shared<long_json_download_job>(context_, details_url, headers));
  return true;
}

void details_download_group::set_details(const update_details_result& details) {
  std::lock_guard batch(batch_mutex_);
  bool fetch_group_keys = false;
  {
    std::lock_guard lock(mutex_);
    result_.depository = details.depository;
    result_.access_group = details.access_group;
    result_.keys_received = details.keys_received;
    fetch_group_keys = !details.access_group.empty() && content_job_groups_.count(details.access_group) == 0;
  }
  if (const auto keys = keymaster_.lock())
    keys->add_build_group(details.depository.build_id(), details.access_group);
  if (fetch_group_keys) {
    // The key job joins the open batch and runs at once.
    add_key_content_jobs({{details.access_group, details.depository.build_id()}});
    start();
  }
}

bool details_download_group::ensure_keys_content_jobs(const std::vector<access_group_def>& groups) {
  std::lock_guard batch(batch_mutex_);
  if (has_running_job<keymaster_content_job>()) return false;
  return add_key_content_jobs(groups);
}

bool details_download_group::add_key_content_jobs(const std::vector<access_group_def>& groups) {
  const auto context = context_.lock();
  const auto keys = keymaster_.lock();
  if (!context || !keys) return false;
  // The call-back holds the group weakly, so a keymaster that keeps it does not keep the group
  // alive.
  const std::weak_ptr<details_download_group> self =
      std::static_pointer_cast<details_download_group>(shared_from_this());
  keys->prepare_content_jobs(groups, shared_from_this(), context, [self](const access_group_def&) {
    if (const auto owner = self.lock()) {
      std::lock_guard guard(owner->mutex_);
      owner->result_.keys_received = true;
    }
  });
  std::lock_guard lock(mutex_);
  // The batch mutex is still held, so no other set_details can check for the group between the
  // keymaster's call and this entry.
  for (const auto& group : groups) content_job_groups_.insert(group.uuid);
  return true;
}

void details_download_group::reset() {
  std::lock_guard batch(batch_mutex_);
  std::lock_guard lock(mutex_);
  download_group::reset();
  result_ = {};
  content_job_groups_.clear();
}

void details_download_group::on_downloads_complete() {
  update_details_result result;
  {
    // Copying the result lets the pipeline be called without the mutex.
    std::lock_guard lock(mutex_);
    result = result_;
  }
  if (const auto context = context_.lock()) context->on_update_details_result(result);
}

}  // namespace norv::pipeline
