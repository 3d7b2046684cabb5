/*
 * Keeps a batch of downloads and tells its subclass when the downloads, and then the whole work,
 * have ended. Jobs move from the two queues to the running map in start(), and from there, if they
 * succeeded and need it, to the post-processing map. The object itself is the reader-writer lock
 * over these containers and the progress sums. The completion hooks are called after the lock is
 * released, so they may add and start further jobs.
 */
#include "transport/download/download_group.h"

#include <stdexcept>

namespace norv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

download_group::download_group(std::shared_ptr<norv::downloader::Downloader> downloader)
    : downloader_(std::move(downloader)) {
  if (!downloader_) throw std::invalid_argument("Null downloader !");
}

download_group::~download_group() = default;

void download_group::add_file_job(const job_ptr& job) {
  if (!job) return;
  WriterLockGuard guard(*this);
  job->set_group(weak_from_this());
  file_jobs_.push_back(job);
}

void download_group::add_memory_job(const job_ptr& job) {
  if (!job) return;
  WriterLockGuard guard(*this);
  job->set_group(weak_from_this());
  memory_jobs_.push_back(job);
}

void download_group::start() {
  // The lock is held while the jobs are handed over, so a result that arrives at once waits until
  // the whole batch is registered as running.
  WriterLockGuard guard(*this);
  const auto self = weak_from_this();
  for (const auto& job : file_jobs_) {
    job->set_group(self);
    // The raw pointer is the key by which a reporting job is found again; the shared pointer
    // beside it keeps the job alive meanwhile.
    running_jobs_.emplace(job.get(), job);
    downloader_->downloadToFile(job);
  }
  file_jobs_.clear();
  for (const auto& job : memory_jobs_) {
    job->set_group(self);
    running_jobs_.emplace(job.get(), job);
    downloader_->downloadToMemory(job);
  }
  memory_jobs_.clear();
}

// The caller holds the writer lock. Queued jobs are left alone, so a later start() still runs
// them.
void download_group::drop_running_jobs() {
  for (const auto& [raw, job] : running_jobs_) job->abort();
  running_jobs_.clear();
  post_processing_jobs_.clear();
}

void download_group::cancel() {
  on_before_cancel();
  {
    WriterLockGuard guard(*this);
    drop_running_jobs();
  }
  on_after_cancel();
}

void download_group::reset() {
  on_before_reset();
  {
    WriterLockGuard guard(*this);
    drop_running_jobs();
    // Unlike cancel(), a reset also clears the sums, so progress starts again from zero.
    finished_done_ = finished_total_ = post_done_ = post_total_ = 0;
  }
  on_after_reset();
}

void download_group::get_download_progress(std::uint64_t& done, std::uint64_t& total) const {
  ReaderLockGuard guard(*this);
  done = finished_done_;
  total = finished_total_;
  for (const auto& [raw, job] : running_jobs_) {
    std::uint64_t job_done = 0, job_total = 0;
    job->getProgress(job_done, job_total);
    done += job_done;
    total += job_total;
  }
}

void download_group::get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) const {
  ReaderLockGuard guard(*this);
  done = post_done_;
  total = post_total_;
  for (const auto& [raw, job] : post_processing_jobs_) {
    std::uint64_t job_done = 0, job_total = 0;
    job->get_progress(job_done, job_total);
    done += job_done;
    total += job_total;
  }
}

std::size_t download_group::count_running_depot_jobs() const {
  ReaderLockGuard guard(*this);
  std::size_t count = 0;
  for (const auto& [raw, job] : running_jobs_) count += job->is_depot_job() ? 1 : 0;
  return count;
}

std::size_t download_group::count_post_processing_jobs() const {
  ReaderLockGuard guard(*this);
  return post_processing_jobs_.size();
}

// Counts the depots still waiting for start(), which empties this queue.
std::size_t download_group::count_depot_jobs() const {
  ReaderLockGuard guard(*this);
  std::size_t count = 0;
  for (const auto& job : file_jobs_) count += job->is_depot_job() ? 1 : 0;
  return count;
}

void download_group::job_download_finished(download_group_job& job, std::int32_t result) {
  bool downloads_complete = false;
  bool all_complete = false;
  {
    WriterLockGuard guard(*this);
    const auto found = running_jobs_.find(&job);
    // A job dropped by cancel() or reset(), or one that reports twice, is no longer in the map and
    // changes nothing.
    if (found == running_jobs_.end()) return;
    // The map may hold the last reference, and the job is still used after the erase.
    const job_ptr owned = found->second;
    running_jobs_.erase(found);
    std::uint64_t done = 0, total = 0;
    job.getProgress(done, total);
    // A finished job counts as complete: its transferred bytes go into both sums.
    finished_done_ += done;
    // A job that stopped at 300 of 1000 bytes adds 300 to both, so its missing 700 do not hold the
    // percentage down.
    finished_total_ += done;
    if (result == norv::downloader::Success && job.needs_post_processing()) post_processing_jobs_.emplace(&job, owned);
    downloads_complete = running_jobs_.empty();
    all_complete = downloads_complete && post_processing_jobs_.empty();
  }
  if (downloads_complete) on_downloads_complete();
  if (all_complete) on_all_jobs_complete();
}

void download_group::job_post_processing_finished(download_group_job& job) {
  bool all_complete = false;
  {
    WriterLockGuard guard(*this);
    const auto found = post_processing_jobs_.find(&job);
    if (found == post_processing_jobs_.end()) return;
    const job_ptr owned = found->second;
    post_processing_jobs_.erase(found);
    std::uint64_t done = 0, total = 0;
    job.get_progress(done, total);
    post_done_ += done;
    post_total_ += done;
    // While a download still runs this stays false, and that download's own end makes the check
    // again.
    all_complete = running_jobs_.empty() && post_processing_jobs_.empty();
  }
  if (all_complete) on_all_jobs_complete();
}

}  // namespace norv::pipeline
