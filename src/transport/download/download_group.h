#pragma once
// download_group: the jobs of one phase of the pipeline (an update check, a details fetch, the
// capsule downloads, a key refresh), handed to the shared downloader in one go. The group tracks
// which jobs still download and which still post-process their file, sums their progress, and
// tells its derived kind (through the virtual slots) when the last download and the last
// post-processing have ended.
//
// download_group_job is the job type groups hold: a downloader job with the few questions a
// group asks of its jobs. pipeline_download_job (pipeline_download_job.h) is the one heir.
//
// Ownership: groups are owned by shared pointers (the pipeline's); jobs keep a weak reference to
// their group, and the downloader keeps a job alive until its result has been delivered.
//
// Threads: start, cancel and reset run on their caller's thread; job notifications arrive on the
// downloader's workers and progress-timer threads. The group's reader/writer lock guards the job
// maps and byte sums and is released before any slot is called. Lock order: a job's lock, then a
// derived group's mutex, then this lock, then the locks inside DownloadJob.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "downloader/download_job.h"
#include "downloader/downloader.h"
#include "foundation/threading/rw_lock.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::pipeline {

class download_group;

class download_group_job : public norv::downloader::DownloadJob {
 public:
  using DownloadJob::DownloadJob;

  // The group this job reports to; set by the group when the job is added and started.
  virtual void set_group(const std::weak_ptr<download_group>& group) = 0;
  // Bytes post-processed so far and their total (0, 0 for jobs that never post-process).
  virtual void get_progress(std::uint64_t& done, std::uint64_t& total) = 0;
  // Whether a successful download still has to be post-processed.
  virtual bool needs_post_processing() = 0;
  // The depot this job downloads; an empty record for other jobs.
  virtual norv::protocol::updates::Depot_DownloadContext get_download_context() = 0;
  // Whether the job is a depot capsule download.
  virtual bool is_depot_job() const { return false; }
};

class download_group : public std::enable_shared_from_this<download_group>, public utils::threading::RWLock {
 public:
  using job_ptr = std::shared_ptr<download_group_job>;

  // Throws std::invalid_argument "Null downloader !".
  explicit download_group(std::shared_ptr<norv::downloader::Downloader> downloader);
  ~download_group() override;

  // Queue a job for the next start: file jobs write a file, memory jobs a buffer.
  void add_file_job(const job_ptr& job);
  void add_memory_job(const job_ptr& job);
  // Hands every queued job to the downloader, file jobs first, and tracks them as running.
  void start();
  // Aborts the running jobs and forgets them and the post-processing ones; late results of the
  // aborted jobs change nothing. Jobs not yet started stay queued.
  void cancel();
  // As cancel, and the byte sums start again at 0.
  virtual void reset();

  // Bytes of every job that has run (finished jobs count as complete) and of the running ones.
  void get_download_progress(std::uint64_t& done, std::uint64_t& total) const;
  // The same over post-processing.
  void get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) const;
  std::size_t count_running_depot_jobs() const;
  std::size_t count_post_processing_jobs() const;
  // Queued, not yet started, depot jobs.
  std::size_t count_depot_jobs() const;
  // Whether a running job is of type T.
  template <typename T>
  bool has_running_job() const {
    utils::threading::ReaderLockGuard guard(*this);
    for (const auto& [raw, job] : running_jobs_)
      if (dynamic_cast<const T*>(raw) != nullptr) return true;
    return false;
  }

  // --- called by the group's jobs (pipeline_download_job)
  // The job's download ended: it leaves the running jobs (and joins post-processing when it
  // succeeded and needs it). A job the group no longer tracks changes nothing.
  void job_download_finished(download_group_job& job, std::int32_t result);
  // The job's post-processing ended.
  void job_post_processing_finished(download_group_job& job);

  // --- slots of the derived kinds; all empty here
  virtual void on_download_progress() {}
  // The last running download has ended.
  virtual void on_downloads_complete() {}
  virtual void on_retry_countdown(std::int32_t /*code*/, std::uint32_t /*countdown*/) {}
  virtual void on_uncompress_progress() {}
  // Nothing runs or post-processes any more.
  virtual void on_all_jobs_complete() {}
  virtual void retry_as_compressed_download(const norv::protocol::updates::Depot_DownloadContext& /*context*/) {}
  virtual void retry_as_plain_download(const norv::protocol::updates::Depot_DownloadContext& /*context*/) {}

 protected:
  virtual void on_before_cancel() {}
  virtual void on_after_cancel() {}
  virtual void on_before_reset() {}
  virtual void on_after_reset() {}

  const std::shared_ptr<norv::downloader::Downloader>& downloader() const { return downloader_; }

 private:
  using job_map = std::unordered_map<const download_group_job*, job_ptr>;

  // Under the writer lock: aborts and forgets the running and post-processing jobs.
  void drop_running_jobs();

  const std::shared_ptr<norv::downloader::Downloader> downloader_;
  std::vector<job_ptr> memory_jobs_;
  std::vector<job_ptr> file_jobs_;
  job_map running_jobs_;
  job_map post_processing_jobs_;
  std::uint64_t finished_done_ = 0;
  std::uint64_t finished_total_ = 0;
  std::uint64_t post_done_ = 0;
  std::uint64_t post_total_ = 0;

 protected:
  // The queued file jobs, for a derived kind that orders them before start (under the writer
  // lock it takes with this guard type).
  template <typename Order>
  void order_file_jobs(Order order) {
    utils::threading::WriterLockGuard guard(*this);
    order(file_jobs_);
  }
};

}  // namespace norv::pipeline
