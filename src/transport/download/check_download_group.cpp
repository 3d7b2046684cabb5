#include "transport/download/check_download_group.h"

#include "transport/download/json_download_jobs.h"
#include "transport/download/keymaster.h"

namespace norv::pipeline {

check_download_group::check_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                                           std::weak_ptr<pipeline_download_context> context)
    : download_group(std::move(downloader)), context_(std::move(context)) {}

bool check_download_group::prepare_jobs(const std::string& update_url, const std::string& current_build_id,
                                        const std::shared_ptr<keymaster>& keys,
                                        const std::map<std::string, std::string>& headers) {
  std::shared_ptr<pipeline_download_context> context;
  {
    std::lock_guard lock(mutex_);
    if (has_running_job<short_json_download_job>()) return false;
    context = context_.lock();
    if (!context) return false;
    download_group::reset();
    result_ = {};
  }
  // The keymaster is called without the mutex: its checkers call back into this group (and take
  // the mutex) while they hold their own lock.
  if (keys) {
    const std::weak_ptr<check_download_group> self =
        std::static_pointer_cast<check_download_group>(shared_from_this());
    keys->prepare_last_modified_jobs(current_build_id, shared_from_this(), context,
                                     [self](const access_group_def& group) {
                                       if (const auto owner = self.lock()) {
                                         std::lock_guard guard(owner->mutex_);
                                         owner->result_.access_groups.push_back(group);
                                       }
                                     });
  }
  add_memory_job(std::make_shared<short_json_download_job>(context_, update_url, headers));
  return true;
}

void check_download_group::set_build_id(const std::string& build_id) {
  std::lock_guard lock(mutex_);
  result_.build_id = build_id;
}

void check_download_group::reset() {
  std::lock_guard lock(mutex_);
  download_group::reset();
  result_ = {};
}

void check_download_group::on_downloads_complete() {
  // The pipeline is called with a copy, outside the mutex: it may call back into the groups while
  // it holds its own lock.
  update_check_result result;
  {
    std::lock_guard lock(mutex_);
    result = result_;
  }
  if (const auto context = context_.lock()) context->on_update_check_result(result);
}

}  // namespace norv::pipeline
