#pragma once
// The downloader behind Downloader::create: a job queue named "downloader" with 4 workers, the
// registry of running jobs, one query factory per configured back end and the system's proxy.
//
// Threads: the public operations may be called from any thread; the destructor aborts running
// jobs, drains queued ones without running them and waits for the workers.

#include <memory>
#include <string>

#include "downloader/download_query.h"
#include "downloader/downloader.h"
#include "downloader/downloader_running_jobs.h"
#include "foundation/concurrent/job.h"
#include "foundation/concurrent/job_queue.h"

namespace norv::downloader {

// The proxy the system would use for a URL (the first of its list), or none.
class SystemProxyManager : public ProxyManager {
 public:
  std::string getProxyUrl(const std::string& url) override;
};

// The queue job that runs one download. Cancelled, or refused by the registry, it calls no hook.
struct RunJob : public norv::concurrent::Job {
  RunJob(std::shared_ptr<DownloadJob> job, DownloaderConfig config, QueryFactories factories,
         std::shared_ptr<ProxyManager> proxyManager, std::weak_ptr<DownloaderRunningJobs> runningJobs);
  ~RunJob() override;
  void execute(bool cancelled) override;

  std::shared_ptr<DownloadJob> job;
  DownloaderConfig config;
  QueryFactories factories;
  std::shared_ptr<ProxyManager> proxyManager;
  std::weak_ptr<DownloaderRunningJobs> runningJobs;
};

class DownloaderImpl : public Downloader, public std::enable_shared_from_this<DownloaderImpl> {
 public:
  DownloaderImpl(QueryFactories factories, std::shared_ptr<ProxyManager> proxyManager, const DownloaderConfig& config,
                 bool start);
  ~DownloaderImpl() override;

  void downloadToFile(std::shared_ptr<DownloadJob> job) override;
  void downloadToMemory(std::shared_ptr<DownloadJob> job) override;
  void start() override;
  void stop(bool abortRunning) override;
  // Whether this downloader's end would wait for the calling thread: one of its workers, or a
  // thread a worker may join (a job's progress timer).
  bool endWouldWaitForCallingThread() const { return queue_.endWouldWaitForCallingThread(); }

  // Where jobs without a path of their own get their files.
  const std::string& jobFolder() const { return jobFolder_; }

 private:
  void enqueue(std::shared_ptr<DownloadJob> job);

  DownloaderConfig config_;
  norv::concurrent::JobQueue queue_;
  std::shared_ptr<DownloaderRunningJobs> runningJobs_;
  QueryFactories factories_;
  std::shared_ptr<ProxyManager> proxyManager_;
  std::string jobFolder_;
  bool ownsJobFolder_ = false;
};

}  // namespace norv::downloader
