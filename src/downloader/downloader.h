#pragma once
// The downloader: fetches one URL per job, into a file or into memory, on a job queue of its own
// ("downloader", at most 4 downloads at once), trying each configured back end in turn.
//
// Threads: every operation may be called from any thread. The job hooks run on the worker that
// runs the job (onProgress also on the job's progress-timer thread).

#include <memory>

#include "downloader/downloader_config.h"

namespace norv::downloader {

class DownloadJob;

class Downloader {
 public:
  // Throws std::invalid_argument "No download backend specified" or "Unknown download backend",
  // std::runtime_error "Failed to initialize global CURL". With `start` the workers run at once.
  static std::shared_ptr<Downloader> create(const DownloaderConfig& config, bool start);

  virtual ~Downloader() = default;
  // Queues the job; a job without a file path gets a new file in the job folder. A null job is
  // ignored. Does not wait for the download.
  virtual void downloadToFile(std::shared_ptr<DownloadJob> job) = 0;
  // Queues the job with its memory buffer as the output.
  virtual void downloadToMemory(std::shared_ptr<DownloadJob> job) = 0;
  virtual void start() = 0;
  // Stops taking jobs from the queue; with `abortRunning` the running jobs are aborted and the
  // jobs still queued are dropped when a worker takes them (until the next start).
  virtual void stop(bool abortRunning) = 0;
};

}  // namespace norv::downloader
