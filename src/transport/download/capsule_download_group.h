#pragma once
// capsule_download_group: the capsule downloads of the depots the pipeline requested. Jobs are
// handed to the downloader largest first; the group turns their progress into the pipeline's
// download progress (a smoothed rate, published at most about once a second) and, once every
// download has ended, into unpack progress; failed deltas and xz capsules come back here as
// fallback downloads (delta → xz → plain).
//
// The group lives as long as the pipeline and is never reset, only cancelled: its byte sums keep
// growing, so a later batch's progress counts earlier capsules as done in both terms.
//
// Threads: the download operations run on the pipeline's thread (without the mutex) or, for
// fallbacks, on a worker (under it); progress arrives on the jobs' progress-timer threads and
// workers. The mutex serialises progress computation and fallbacks.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "pipeline/pipeline_download_context.h"
#include "transport/download/depot_download_job.h"
#include "transport/download/download_group.h"

namespace norv::pipeline {

class capsule_download_group : public download_group {
 public:
  using clock_function = std::function<std::chrono::system_clock::time_point()>;

  // `now` reads the wall clock used for the progress rate (tests give their own).
  capsule_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                         std::weak_ptr<pipeline_download_context> context,
                         clock_function now = [] { return std::chrono::system_clock::now(); });

  // Adds one job for the whole capsule: compression 1 is xz (url + ".xz"), 0 the plain capsule.
  // Throws std::runtime_error "Invalid compression type" for any other value.
  void download_compressed_depot_async(const norv::protocol::updates::Depot_DownloadContext& context,
                                       std::uint32_t compression);
  // Adds one job for a delta against the cached capsule (url + ".delta-" + the cached depot's MAC).
  void download_differential_depot_async(const norv::protocol::updates::Depot_DownloadContext& context,
                                         std::unique_ptr<cached_depot> cached);
  // Starts the added jobs, largest first.
  void start_capsule_download();

  void on_download_progress() override;
  void on_downloads_complete() override;
  void on_retry_countdown(std::int32_t code, std::uint32_t countdown) override;
  void on_uncompress_progress() override;
  void retry_as_compressed_download(const norv::protocol::updates::Depot_DownloadContext& context) override;
  void retry_as_plain_download(const norv::protocol::updates::Depot_DownloadContext& context) override;

 private:
  const std::weak_ptr<pipeline_download_context> context_;
  const clock_function now_;
  std::chrono::system_clock::time_point last_report_time_;
  std::uint64_t prev_done_ = 0;
  float rate_ = 0;
  float since_report_ = 0;
  std::mutex mutex_;
};

}  // namespace norv::pipeline
