#pragma once
// The jobs that fetch an access group's documents for a keymaster_checker (keymaster.h):
//
//   keymaster_last_modified_job  "iat.json": the group's "lastModified" time stamp (read as an
//                                unsigned 32-bit number) goes to the checker's on_last_modified;
//   keymaster_content_job        "content.json": the group's keys (an AccessGroup in proto3
//                                JSON) go to the checker's on_content.
//
// Whatever arrives, each job is counted as done with its checker exactly once, so a batch always
// ends; a failure is logged, and for content.json also reported to the pipeline (700 for an empty
// document, 601 when processing throws). The jobs download to memory without request headers,
// with the key retry policy (5, 10, 20 ticks of one second, three retries).
//
// Threads: the results are read on the downloader worker that ran the job.

#include <memory>
#include <string>

#include "transport/download/pipeline_download_job.h"

namespace norv::pipeline {

class keymaster_checker;

class keymaster_download_job : public pipeline_download_job {
 public:
  // Throws std::invalid_argument "Null keymaster" for a null checker.
  keymaster_download_job(std::weak_ptr<pipeline_download_context> context, const std::string& address,
                         const std::shared_ptr<keymaster_checker>& checker, std::string uuid, std::string build_id);

 protected:
  void on_download_complete(std::int32_t result) final;
  // The document of a finished download (empty unless the result is 200).
  virtual void onComplete(std::int32_t result, const std::string& content) = 0;

  const std::weak_ptr<keymaster_checker> checker_;
  const std::string uuid_;
  const std::string build_id_;
};

class keymaster_last_modified_job : public keymaster_download_job {
 public:
  using keymaster_download_job::keymaster_download_job;

 protected:
  void onComplete(std::int32_t result, const std::string& content) override;
};

class keymaster_content_job : public keymaster_download_job {
 public:
  using keymaster_download_job::keymaster_download_job;

 protected:
  void onComplete(std::int32_t result, const std::string& content) override;

 private:
  void fail(const std::string& message, std::int32_t code);
};

}  // namespace norv::pipeline
