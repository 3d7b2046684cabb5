/*
 * Carries what the downloader tells a job to the job's group, and the job's errors and events to
 * the pipeline context. Each forward first turns a weak pointer into a shared one, so the target
 * lives through the call and a vanished one is skipped. The back-off fields are written in scopes
 * that close before the derived kind or the group is called, so either may call back into the job,
 * get_group included, without meeting a held lock.
 */
#include "transport/download/pipeline_download_job.h"

#include "crash_reporting/ireporting_handler.h"
#include "logging/log.h"

namespace norv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

pipeline_download_job::pipeline_download_job(std::weak_ptr<pipeline_download_context> context,
                                             const norv::downloader::RetryPolicy& policy)
    : download_group_job(policy), context_(std::move(context)) {}

pipeline_download_job::~pipeline_download_job() = default;

std::shared_ptr<download_group> pipeline_download_job::get_group() {
  // The lock keeps set_group from swapping the weak pointer during the read; the caller uses the
  // returned group after the lock is released.
  WriterLockGuard guard(lock_);
  return group_.lock();
}

void pipeline_download_job::set_group(const std::weak_ptr<download_group>& group) {
  WriterLockGuard guard(lock_);
  group_ = group;
}

void pipeline_download_job::report_error(std::int32_t code, const std::string& message) {
  if (auto context = lock_context()) context->set_error(code, message);
}

void pipeline_download_job::report_event(const std::string& source, const std::string& message) {
  const auto context = lock_context();
  if (!context) return;
  // Source and message are arguments of a fixed format, so a percent sign in either is printed,
  // not interpreted.
  if (const auto handler = context->get_reporting_handler())
    handler->report_error("pipeline", "%s: %s", source.c_str(), message.c_str());
}

void pipeline_download_job::get_progress(std::uint64_t& done, std::uint64_t& total) {
  done = 0;
  total = 0;
}

norv::protocol::updates::Depot_DownloadContext pipeline_download_job::get_download_context() { return {}; }

bool pipeline_download_job::needs_post_processing() { return false; }

void pipeline_download_job::onProgress() {
  {
    WriterLockGuard guard(lock_);
    // Progress ends a back-off: the code returns to 0, while the countdown keeps its last value.
    retry_code_ = 0;
  }
  on_progress();
  notify_progress();
}

void pipeline_download_job::onDownloadResult(std::int32_t result) {
  // Whatever the job kind makes of the result, the group must learn that the job ended, or its
  // batch would never end.
  try {
    on_download_complete(result);
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Download result of '%s' not handled: %s", getUrl().c_str(), e.what());
  } catch (...) {
    NORV_LOG_ERROR("Download result of '%s' not handled: unknown exception", getUrl().c_str());
  }
  // The group hears of the download's end before start_uncompress, so a kind that finishes
  // post-processing inside that call cannot report it first.
  if (auto group = get_group()) group->job_download_finished(*this, result);
  if (result == norv::downloader::Success) start_uncompress();
}

void pipeline_download_job::onRetryCountdown(std::int32_t code, std::uint32_t countdown) {
  {
    WriterLockGuard guard(lock_);
    retry_code_ = code;
    retry_countdown_ = countdown;
  }
  on_retry_countdown(code, countdown);
  // The pair is read again because the hook ran unlocked: if onProgress comes in between, a stored
  // (503, 5) reaches the group as (0, 5).
  std::int32_t stored_code = 0;
  std::uint32_t stored_countdown = 0;
  {
    ReaderLockGuard guard(lock_);
    stored_code = retry_code_;
    stored_countdown = retry_countdown_;
  }
  if (auto group = get_group()) group->on_retry_countdown(stored_code, stored_countdown);
}

void pipeline_download_job::notify_progress() {
  if (auto group = get_group()) group->on_download_progress();
}

void pipeline_download_job::notify_uncompress_progress() {
  if (auto group = get_group()) group->on_uncompress_progress();
}

void pipeline_download_job::notify_uncompress_finished() {
  if (auto group = get_group()) group->job_post_processing_finished(*this);
}

void pipeline_download_job::request_compressed_download() {
  if (auto group = get_group()) group->retry_as_compressed_download(get_download_context());
}

void pipeline_download_job::request_plain_download() {
  if (auto group = get_group()) group->retry_as_plain_download(get_download_context());
}

}  // namespace norv::pipeline
