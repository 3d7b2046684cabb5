/*
 * Turns a configuration into a working downloader and runs each download as a job on its queue. A
 * call from outside first fixes the job's output, then wraps the job in a RunJob holding its own
 * copies of the configuration and back-end list. A worker later executes that wrapper, which must
 * enter the registry of running jobs before it may transfer anything, and its destructor takes the
 * entry out again. The registry is what lets stopping and destruction reach downloads already in
 * progress.
 */
#include "downloader/downloader_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "downloader/curl_download_query.h"
#include "downloader/download_job.h"
#include "downloader/winapi_download_query.h"
#include "foundation/concurrent/concurrent_exception.h"
#include "foundation/concurrent/end_elsewhere.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "platform/proxy/proxy_settings_win.h"

namespace norv::downloader {

std::shared_ptr<Downloader> Downloader::create(const DownloaderConfig& config, bool start) {
  if (config.backends.empty()) throw std::invalid_argument("No download backend specified");
  auto proxyManager = std::make_shared<SystemProxyManager>();
  QueryFactories factories;
  // The factories keep the order of the ids, which is the order of the attempts: {1, 0} puts
  // WinHTTP before curl. An id listed twice gets two factories. An unknown id throws before any
  // queue or folder exists.
  for (const std::uint32_t id : config.backends) {
    if (id == 0)
      factories.push_back(std::make_shared<CurlDownloadQueryFactory>());
    else if (id == 1)
      factories.push_back(std::make_shared<WinApiDownloadQueryFactory>());
    else
      throw std::invalid_argument("Unknown download backend");
  }
  auto downloader =
      std::make_unique<DownloaderImpl>(std::move(factories), std::move(proxyManager), config, start);
  // Its end aborts the running jobs and waits for its workers, and a worker whose download ended
  // joins its job's progress timer. When the last reference goes on one of those threads (a
  // job's hook held the downloader a moment longer than its owner), the end runs on a thread of
  // its own.
  return std::shared_ptr<Downloader>(downloader.release(), [](DownloaderImpl* impl) {
    if (!impl->endWouldWaitForCallingThread()) {
      delete impl;
      return;
    }
    norv::concurrent::endElsewhere([impl] { delete impl; });
  });
}

std::string SystemProxyManager::getProxyUrl(const std::string& url) {
  // Only the first proxy of the list is used; later entries are not kept as fallbacks. An empty
  // list gives an empty string, meaning a direct connection.
  const auto proxies = norv::platform::retrieveProxyConfigurations(url);
  return proxies.empty() ? std::string() : proxies.front().address;
}

RunJob::RunJob(std::shared_ptr<DownloadJob> job, DownloaderConfig config, QueryFactories factories,
               std::shared_ptr<ProxyManager> proxyManager, std::weak_ptr<DownloaderRunningJobs> runningJobs)
    : Job(std::string()),
      job(std::move(job)),
      config(std::move(config)),
      factories(std::move(factories)),
      proxyManager(std::move(proxyManager)),
      runningJobs(std::move(runningJobs)) {}

// Runs on every path, whether the job finished, threw, was cancelled or was refused, so no exit of
// execute has to remove the entry itself. The weak reference yields nothing once the registry is
// gone.
RunJob::~RunJob() {
  if (auto registry = runningJobs.lock()) registry->removeRunningJob(job);
}

void RunJob::execute(bool cancelled) {
  if (cancelled) return;
  const std::string url = job ? job->getUrl() : std::string();
  try {
    auto registry = runningJobs.lock();
    // The registry turns jobs away after an aborting stop, and the job is then dropped without a
    // transfer.
    if (!registry || !registry->addRunningJob(job)) return;
    if (!job) return;
    const DownloadResult code = job->executeDownload(factories, proxyManager, config);
    NORV_LOG_INFO("Downloader: Download finished with result code %ld, url = %s", static_cast<long>(code),
                  url.c_str());
  } catch (const std::exception& e) {
    // Exceptions end here as a log line, so a failed download does not throw into the queue's
    // worker.
    NORV_LOG_ERROR("Downloader: Downloader job exception: %s. Job URL: '%s'", e.what(), url.c_str());
  } catch (...) {
    NORV_LOG_ERROR("Downloader: Downloader job unknown exception. Job URL: '%s'", url.c_str());
  }
}

namespace {

// A folder only this process's user can enter, for the files of jobs without a path.
std::string makePrivateFolder() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and is itself
  // the result.
  std::string model = (filesystem::temp_directory_path() / "norv-downloads-XXXXXX").string();
  if (::mkdtemp(model.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "Failed to create the download folder");
  return model;
}

}  // namespace

DownloaderImpl::DownloaderImpl(QueryFactories factories, std::shared_ptr<ProxyManager> proxyManager,
                               const DownloaderConfig& config, bool start)
    : config_(config),
      queue_(start ? norv::concurrent::kStartupActivateAndStart : norv::concurrent::kStartupActivate,
             norv::concurrent::kExecutorThreadPool),
      runningJobs_(std::make_shared<DownloaderRunningJobs>()),
      factories_(std::move(factories)),
      proxyManager_(std::move(proxyManager)) {
  queue_.setLimit(norv::concurrent::kLimitThreads, 4);
  queue_.setName("downloader");
  // Only a folder made here is marked as owned; a configured one belongs to the caller and
  // outlives the downloader.
  if (config_.jobFolder.empty()) {
    jobFolder_ = makePrivateFolder();
    ownsJobFolder_ = true;
  } else {
    jobFolder_ = config_.jobFolder;
  }
}

DownloaderImpl::~DownloaderImpl() {
  try {
    // Aborting comes first because deactivating waits for the workers, which would otherwise last
    // as long as the longest running transfer. The folder goes last, when the jobs writing into it
    // have ended.
    runningJobs_->abortRunningJobs();
    queue_.deactivate();
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Downloader: Exception occurred while stopping queue - %s.", e.what());
  } catch (...) {
  }
  if (ownsJobFolder_) {
    std::error_code ignored;
    filesystem::remove_all(filesystem::path(jobFolder_), ignored);
  }
}

void DownloaderImpl::enqueue(std::shared_ptr<DownloadJob> job) {
  queue_.enqueue(std::make_unique<RunJob>(std::move(job), config_, factories_, proxyManager_, runningJobs_));
}

void DownloaderImpl::downloadToFile(std::shared_ptr<DownloadJob> job) {
  if (!job) return;
  // The output is settled before queueing, since a worker may take the job at once.
  job->createTempFilePath(jobFolder_);
  enqueue(std::move(job));
}

void DownloaderImpl::downloadToMemory(std::shared_ptr<DownloadJob> job) {
  if (!job) return;
  job->useMemoryOutput();
  enqueue(std::move(job));
}

void DownloaderImpl::start() {
  NORV_LOG_INFO("Downloader: Starting the queue.");
  // The registry must accept jobs again before the workers run; in the other order, a worker could
  // take a queued job and drop it.
  runningJobs_->startAccepting();
  try {
    queue_.start();
  } catch (const norv::concurrent::ConcurrentException& e) {
    NORV_LOG_ERROR("Downloader: Exception occurred while starting queue - %s.", e.what());
  }
}

void DownloaderImpl::stop(bool abortRunning) {
  NORV_LOG_DEBUG("Downloader: Stopping the queue.");
  // Without the abort, running downloads carry on and queued jobs stay for the next start. With
  // it, the registry closes before the queue stops, so a job taken in between is refused.
  if (abortRunning) runningJobs_->abortRunningJobs();
  try {
    queue_.stop();
  } catch (const norv::concurrent::ConcurrentException& e) {
    NORV_LOG_ERROR("Downloader: Exception occurred while stopping queue - %s.", e.what());
  }
}

}  // namespace norv::downloader
