#include "transport/download/capsule_download_group.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "downloader/download_job.h"
#include "logging/log.h"

namespace norv::pipeline {

namespace updates = norv::protocol::updates;

namespace {

// done × 100 / total, and 0 % while nothing is known about the total.
float percent_of(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 0.0f : static_cast<float>(done) * 100.0f / static_cast<float>(total);
}

// The least a capsule's transfer may bring, whatever its declared size: an error page longer than
// a tiny capsule must end as the failure its status gives (and be retried like any other), not
// be cut off at the capsule's size.
constexpr std::uint64_t k_least_transfer_limit = 64 * 1024;

// The most bytes a capsule's transfer may bring. A plain capsule is its declared size; its xz or
// delta form can be a little larger than the capsule when the content does not compress (stream
// headers, block framing), never much larger. A size that is not known gives the cap of a memory
// download: none declared (0), or one past the signed range, which is what a negative declared
// size becomes when it is read as unsigned.
std::uint64_t transfer_limit(std::uint64_t declared_size, bool plain) {
  if (declared_size == 0 ||
      declared_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return norv::downloader::kMemoryOutputLimit;
  if (plain) return std::max(declared_size, k_least_transfer_limit);
  return declared_size + declared_size / 16 + k_least_transfer_limit;
}

}  // namespace

capsule_download_group::capsule_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                                               std::weak_ptr<pipeline_download_context> context,
                                               clock_function now)
    : download_group(std::move(downloader)), context_(std::move(context)), now_(std::move(now)) {
  last_report_time_ = now_();
}

void capsule_download_group::download_compressed_depot_async(const updates::Depot_DownloadContext& context,
                                                             std::uint32_t compression) {
  if (!context_.lock()) return;
  auto job = std::make_shared<depot_download_job>(context_);
  job->set_compression(compression);
  job->set_download_context(context);
  std::string suffix;
  if (compression == 1) {
    NORV_LOG_INFO("Downloading LZMA-compressed depot '%s' of build_id '%s'...", context.depot_name().c_str(),
                  context.build_id().c_str());
    suffix = ".xz";
  } else if (compression == 0) {
    NORV_LOG_INFO("Downloading depot '%s' of build_id '%s'...", context.depot_name().c_str(),
                  context.build_id().c_str());
  } else {
    NORV_LOG_ERROR("Invalid compression type : %d", static_cast<int>(compression));
    throw std::runtime_error("Invalid compression type");
  }
  job->setUrl(context.url() + suffix);
  job->setExpectedSize(context.size());
  job->setOutputLimit(transfer_limit(context.size(), compression == 0));
  add_file_job(job);
}

void capsule_download_group::download_differential_depot_async(const updates::Depot_DownloadContext& context,
                                                               std::unique_ptr<cached_depot> cached) {
  if (!context_.lock()) return;
  NORV_LOG_DEBUG("Downloading depot '%s' of build_id '%s'...", context.depot_name().c_str(),
                 context.build_id().c_str());
  auto job = std::make_shared<depot_download_job>(context_);
  std::string url = context.url();
  if (cached) url += ".delta-" + cached->depot.mac();
  job->set_cached_depot(std::move(cached));
  job->set_download_context(context);
  job->setUrl(url);
  job->setExpectedSize(context.size());
  job->setOutputLimit(transfer_limit(context.size(), false));
  add_file_job(job);
}

void capsule_download_group::start_capsule_download() {
  const std::size_t count = count_depot_jobs();
  NORV_LOG_INFO("Starting download of %d jobs", static_cast<int>(count));
  if (count == 0) return;
  order_file_jobs([](std::vector<job_ptr>& jobs) {
    if (jobs.size() < 2) return;
    // Largest capsule first, so the big ones start first on the downloader's workers. Jobs that
    // are not depot jobs have size 0 here and go last.
    std::stable_sort(jobs.begin(), jobs.end(), [](const job_ptr& a, const job_ptr& b) {
      return a->get_download_context().size() > b->get_download_context().size();
    });
  });
  start();
}

void capsule_download_group::on_download_progress() {
  std::lock_guard lock(mutex_);
  if (count_running_depot_jobs() == 0) return;
  std::uint64_t done = 0, total = 0;
  get_download_progress(done, total);
  const float percent = percent_of(done, total);
  const auto now = now_();
  const float elapsed =
      static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report_time_).count()) /
      1000.0f;
  if (!(elapsed > 0)) {
    last_report_time_ = now;
    return;
  }
  const std::uint64_t moved = done > prev_done_ ? done - prev_done_ : prev_done_ - done;
  rate_ = (static_cast<float>(moved) / elapsed + rate_) * 0.5f;
  since_report_ += elapsed;
  if (since_report_ >= 1.0f) {
    since_report_ = 0;
    if (const auto context = context_.lock()) {
      NORV_LOG_DEBUG("Reporting progress : percent: '%f' | rate: %f | now_sum: %d | now_total: %d",
                     static_cast<double>(percent), static_cast<double>(rate_), static_cast<int>(done),
                     static_cast<int>(total));
      if (done != 0) context->set_progress(updates::Status::DOWNLOAD, percent, rate_, done, total);
    }
  }
  prev_done_ = done;
  last_report_time_ = now;
}

void capsule_download_group::on_downloads_complete() {
  if (count_post_processing_jobs() == 0) return;
  if (const auto context = context_.lock()) context->on_unpack_started();
}

void capsule_download_group::on_retry_countdown(std::int32_t code, std::uint32_t countdown) {
  std::lock_guard lock(mutex_);
  if (const auto context = context_.lock()) context->set_retry_countdown(code, countdown);
  last_report_time_ = now_();
}

void capsule_download_group::on_uncompress_progress() {
  std::lock_guard lock(mutex_);
  if (count_post_processing_jobs() == 0) return;
  // Unpack progress is published only once every download has ended.
  if (count_running_depot_jobs() != 0) return;
  std::uint64_t done = 0, total = 0;
  get_uncompress_progress(done, total);
  if (const auto context = context_.lock())
    context->set_progress(updates::Status::UNCOMPRESS, percent_of(done, total), 0.0f, done, total);
  last_report_time_ = now_();
}

void capsule_download_group::retry_as_compressed_download(const updates::Depot_DownloadContext& context) {
  std::lock_guard lock(mutex_);
  download_compressed_depot_async(context, 1);
  start_capsule_download();
}

void capsule_download_group::retry_as_plain_download(const updates::Depot_DownloadContext& context) {
  std::lock_guard lock(mutex_);
  download_compressed_depot_async(context, 0);
  start_capsule_download();
}

}  // namespace norv::pipeline
