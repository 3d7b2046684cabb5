#pragma once
// The jobs a downloader is running, so that stop(true) and the destructor can abort them, and
// whether new jobs are accepted. Every operation may be called from any thread (one mutex).

#include <memory>
#include <mutex>
#include <set>

namespace norv::downloader {

class DownloadJob;

class DownloaderRunningJobs {
 public:
  // False when not accepting; a null job is not stored but gives true.
  bool addRunningJob(const std::shared_ptr<DownloadJob>& job);
  void removeRunningJob(const std::shared_ptr<DownloadJob>& job);
  void startAccepting();
  // Stops accepting and aborts every registered job; they stay registered until their run ends.
  void abortRunningJobs();

 private:
  std::mutex mutex_;
  bool accepting_ = true;
  std::set<std::shared_ptr<DownloadJob>> jobs_;
};

}  // namespace norv::downloader
