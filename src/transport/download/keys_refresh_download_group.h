#pragma once
// keys_refresh_download_group: fetches the key documents of the pipeline's groups again when
// keys.json is missing, on the pipeline's start sequence, which waits for it at most 3 seconds.
//
// The queue holds each group once (the first request for a group is kept). A batch takes the
// queued groups to the keymaster; accepted keys empty the queue. A batch that ends without
// accepted keys does not start another: the group stops and clears processing, and the next
// start (or update check) tries again, so an unreachable service is not asked in a loop.
//
// Threads: add_access_group, redownload_keys and wait_for_keys_processing run on the pipeline's
// thread (under its writer lock); the keys-updated call-back and on_downloads_complete run on the
// downloader's workers. The queue mutex guards the queue and the accepted flag, the processing
// mutex the processing flag; the processing mutex is never held while the queue mutex is taken
// by a worker's call-back. The keymaster's checkers run that call-back holding their own lock, so
// the keymaster is never called with the queue mutex held.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/pipeline_download_context.h"
#include "transport/download/download_group.h"

namespace norv::pipeline {

class keymaster;

class keys_refresh_download_group : public download_group {
 public:
  keys_refresh_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                              std::weak_ptr<pipeline_download_context> context, std::weak_ptr<keymaster> keys);

  // Queues the group unless it is queued already.
  void add_access_group(const access_group_def& group);
  // Hands the queued groups to the keymaster as one batch (not started); false when nothing is
  // queued, a key job of this group still runs, or the pipeline or keymaster is gone.
  bool prepare_keys_content_jobs();
  // Starts a batch unless one is in progress; true when it started one.
  bool redownload_keys();
  // Waits at most 3 s (on the stand-in clock) for the batch to end; true when it ended in time.
  bool wait_for_keys_processing();
  void clear_access_groups();
  std::vector<access_group_def> queued_groups();

  void on_downloads_complete() override;

 private:
  const std::weak_ptr<pipeline_download_context> context_;
  const std::weak_ptr<keymaster> keymaster_;
  std::mutex queue_mutex_;
  std::vector<access_group_def> queue_;
  std::condition_variable processing_condition_;
  std::mutex processing_mutex_;
  bool processing_ = false;
};

}  // namespace norv::pipeline
