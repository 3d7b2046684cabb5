#include "transport/download/keys_refresh_download_group.h"

#include <algorithm>

#include "logging/log.h"
#include "standins/clock.h"
#include "transport/download/keymaster.h"
#include "transport/download/keymaster_download_jobs.h"

namespace norv::pipeline {

namespace {
// How long the start sequence waits for the keys.
constexpr std::chrono::seconds k_wait_limit{3};
}  // namespace

keys_refresh_download_group::keys_refresh_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                                                         std::weak_ptr<pipeline_download_context> context,
                                                         std::weak_ptr<keymaster> keys)
    : download_group(std::move(downloader)),
      context_(std::move(context)),
      keymaster_(std::move(keys)) {}

void keys_refresh_download_group::add_access_group(const access_group_def& group) {
  std::lock_guard lock(queue_mutex_);
  const bool queued = std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.uuid == group.uuid; });
  if (!queued) queue_.push_back(group);
}

void keys_refresh_download_group::clear_access_groups() {
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
}

std::vector<access_group_def> keys_refresh_download_group::queued_groups() {
  std::lock_guard lock(queue_mutex_);
  return queue_;
}

bool keys_refresh_download_group::prepare_keys_content_jobs() {
  const std::vector<access_group_def> groups = queued_groups();
  if (groups.empty()) {
    NORV_LOG_DEBUG("keys_refresh_download_group: No new groups to fetch keys");
    return false;
  }
  if (has_running_job<keymaster_content_job>()) return false;
  const auto context = context_.lock();
  const auto keys = keymaster_.lock();
  if (!context || !keys) return false;
  // The keymaster is called without the queue mutex: its checkers call back into this group (and
  // take the queue mutex) while they hold their own lock.
  const std::weak_ptr<keys_refresh_download_group> self =
      std::static_pointer_cast<keys_refresh_download_group>(shared_from_this());
  keys->prepare_content_jobs(groups, shared_from_this(), context, [self](const access_group_def&) {
    NORV_LOG_DEBUG("keys_refresh_download_group: keys downloaded");
    if (const auto group = self.lock()) group->clear_access_groups();
  });
  return true;
}

bool keys_refresh_download_group::redownload_keys() {
  std::lock_guard lock(processing_mutex_);
  if (!processing_ && prepare_keys_content_jobs()) {
    processing_ = true;
    start();
    return true;
  }
  NORV_LOG_ERROR("Cannot redownload_keys - Group is already processing keys download");
  return false;
}

void keys_refresh_download_group::on_downloads_complete() {
  // The batch has ended. Groups still queued brought no accepted keys: asking again at once would
  // only repeat the failure, so the refresh stops here and the next start tries again.
  {
    std::lock_guard lock(processing_mutex_);
    processing_ = false;
  }
  processing_condition_.notify_all();
}

bool keys_refresh_download_group::wait_for_keys_processing() {
  std::unique_lock lock(processing_mutex_);
  NORV_LOG_DEBUG("keys_refresh_download_group: waiting for keys processing");
  const auto deadline = standins::clock::steady::now() + k_wait_limit;
  if (!standins::clock::wait_until(lock, processing_condition_, deadline, [&] { return !processing_; })) {
    NORV_LOG_ERROR("keys_refresh_download_group: keys processing timeout");
    processing_ = false;
    return false;
  }
  NORV_LOG_DEBUG("keys_refresh_download_group: waiting finished");
  return true;
}

}  // namespace norv::pipeline
