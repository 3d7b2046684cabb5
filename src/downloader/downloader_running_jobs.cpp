/*
 * Registration and the abort pass take the same mutex, so a job is either in the set before the
 * pass and gets aborted, or is refused until startAccepting().
 */
#include "downloader/downloader_running_jobs.h"

#include "downloader/download_job.h"
#include "logging/log.h"

namespace norv::downloader {

bool DownloaderRunningJobs::addRunningJob(const std::shared_ptr<DownloadJob>& job) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  if (job) jobs_.insert(job);
  return true;
}

void DownloaderRunningJobs::removeRunningJob(const std::shared_ptr<DownloadJob>& job) {
  std::lock_guard lock(mutex_);
  jobs_.erase(job);
}

void DownloaderRunningJobs::startAccepting() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

void DownloaderRunningJobs::abortRunningJobs() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  // mutex_ is held here, so abort() must not re-enter this object on this thread.
  for (const auto& job : jobs_) job->abort();
  NORV_LOG_INFO("Downloader: Aborted all running download jobs.");
}

}  // namespace norv::downloader
