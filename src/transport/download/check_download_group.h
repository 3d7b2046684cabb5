#pragma once
// check_download_group: one update check as one batch: the update document and, through the
// keymaster, one key time-stamp document per access group, all fetched to memory. When the last
// of them has ended the pipeline gets one on_update_check_result with the offered build id and the
// groups whose time stamp is newer than stored, whether or not the update document could be read.
//
// Threads: prepare_jobs on the pipeline's thread; set_build_id and the keymaster's call-back on
// the downloader's workers. The group's mutex guards the result; the keymaster's checkers take it
// in their call-back while they hold their own lock, so the keymaster is never called with it held.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/pipeline_download_context.h"
#include "transport/download/download_group.h"

namespace norv::pipeline {

class keymaster;

class check_download_group : public download_group {
 public:
  check_download_group(std::shared_ptr<norv::downloader::Downloader> downloader,
                       std::weak_ptr<pipeline_download_context> context);

  // Resets the group and queues the batch; false (and nothing queued) while a check's update
  // document still downloads or when the pipeline is gone. The caller starts the group.
  bool prepare_jobs(const std::string& update_url, const std::string& current_build_id,
                    const std::shared_ptr<keymaster>& keys, const std::map<std::string, std::string>& headers);
  void set_build_id(const std::string& build_id);

  void reset() override;
  void on_downloads_complete() override;

 private:
  const std::weak_ptr<pipeline_download_context> context_;
  std::mutex mutex_;
  update_check_result result_;
};

}  // namespace norv::pipeline
