#pragma once
// pipeline_download_job: the base of every job of the pipeline (the update and details documents,
// the key documents, the depot capsules). It connects the downloader's hooks to the job's group
// and to the pipeline, which it reaches through pipeline_download_context.
//
// A result runs in three steps: the job's own on_download_complete reads or checks what arrived,
// then the group learns that the download ended (always, also when step one failed), then a
// successful job starts its post-processing (start_uncompress).
//
// Ownership: always owned by a shared pointer (the group's and the downloader's). Group and
// context are held weakly; when either is gone, notifications, errors and events are dropped.
//
// Threads: the hooks run on the downloader's worker (onProgress also on the job's progress timer
// thread). The job's lock guards the group and the back-off fields and is never held across a
// call to the group, the context or the derived kind.

#include <cstdint>
#include <memory>
#include <string>

#include "downloader/retry_policy.h"
#include "foundation/threading/rw_lock.h"
#include "pipeline/pipeline_download_context.h"
#include "transport/download/download_group.h"

namespace norv::pipeline {

class pipeline_download_job : public download_group_job {
 public:
  pipeline_download_job(std::weak_ptr<pipeline_download_context> context, const norv::downloader::RetryPolicy& policy);
  ~pipeline_download_job() override;

  // The group, or empty when it is gone.
  std::shared_ptr<download_group> get_group();
  void set_group(const std::weak_ptr<download_group>& group) override;

  // set_error on the pipeline, when it is still there.
  void report_error(std::int32_t code, const std::string& message);
  // An error-level event (category "pipeline") to the pipeline's reporting handler, naming the
  // source and carrying the message; nothing when there is no handler.
  void report_event(const std::string& source, const std::string& message);

  void get_progress(std::uint64_t& done, std::uint64_t& total) override;
  norv::protocol::updates::Depot_DownloadContext get_download_context() override;
  bool needs_post_processing() override;

 protected:
  // The pipeline, or empty when it is gone.
  std::shared_ptr<pipeline_download_context> lock_context() const { return context_.lock(); }

  // Hooks of the job kinds; empty here.
  virtual void on_progress() {}
  // Reads or checks what the download brought. Exceptions are caught and logged by the caller,
  // which then still tells the group that the job ended.
  virtual void on_download_complete(std::int32_t /*result*/) {}
  virtual void on_retry_countdown(std::int32_t /*code*/, std::uint32_t /*countdown*/) {}
  virtual void start_uncompress() {}

  // Notifications to the group; nothing happens when it is gone.
  void notify_progress();
  void notify_uncompress_progress();
  void notify_uncompress_finished();
  void request_compressed_download();
  void request_plain_download();

 private:
  void onProgress() final;
  void onDownloadResult(std::int32_t result) final;
  void onRetryCountdown(std::int32_t code, std::uint32_t countdown) final;

  utils::threading::RWLock lock_;
  std::weak_ptr<download_group> group_;
  std::int32_t retry_code_ = 0;
  std::uint32_t retry_countdown_ = 0;
  const std::weak_ptr<pipeline_download_context> context_;
};

}  // namespace norv::pipeline
