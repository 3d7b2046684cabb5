#pragma once
// One download: its URL, request headers, output (a file or a memory buffer), retry policy,
// progress counters and state machine. The pipeline's jobs derive from it and override the hooks.
//
// executeDownload runs on a downloader worker: one pass over the back ends with the accelerated
// URL when there is one, then passes with the job's own URL with back-off between them, and
// reports through the hooks. A job whose download starts gets exactly one onDownloadResult.
//
// An abort ends a back-off wait at once (the wait still ends with its (0, 0) countdown); the
// download then ends without another pass.
//
// Threads: the owner's setters and getters, abort and isAborting may be called from any thread;
// the counters and buffers are guarded by the job's reader/writer lock. executeDownload, the
// back ends' writeData/setProgress, onDownloadResult and onRetryCountdown run on the worker;
// onProgress also runs on the progress-timer thread. The policy and the attempt count are only
// touched by the worker. Always owned by a shared pointer.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "downloader/download_query.h"
#include "downloader/download_result.h"
#include "downloader/downloader_config.h"
#include "downloader/job_state_machine.h"
#include "downloader/retry_policy.h"
#include "foundation/filesystem/unique_fd.h"
#include "foundation/threading/rw_lock.h"

namespace norv::downloader {

// The most bytes a memory download may bring (update and details documents, key documents).
inline constexpr std::uint64_t kMemoryOutputLimit = 64ull * 1024 * 1024;

class DownloadJob : public std::enable_shared_from_this<DownloadJob> {
 public:
  explicit DownloadJob(const RetryPolicy& policy);
  // Removes the output file, when there is one.
  virtual ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  // --- for the job's owner
  void setUrl(const std::string& url);
  std::string getUrl() const;
  void setHeaders(const HeaderMap& headers);
  HeaderMap getHeaders() const;
  void setFilePath(const std::string& path);
  std::string getFilePath() const;
  void setExpectedSize(std::uint64_t size);
  // The most bytes one query may write (a file's declared size, with room for its transfer
  // form). A query that brings more is stopped there and the download ends with
  // PartialTransfer, without a retry: the server would send the same again. A memory output
  // never takes more than kMemoryOutputLimit, whatever is set here; a file has no limit unless
  // one is set.
  void setOutputLimit(std::uint64_t bytes);
  // What setOutputLimit set, if anything.
  std::optional<std::uint64_t> getOutputLimit() const;
  // total: what a back end reported, else the expected size; done scaled by the first transfer.
  void getProgress(std::uint64_t& done, std::uint64_t& total) const;
  std::string getMemoryContent() const;
  // The state machine's abort; whether it was applied.
  bool abort();
  bool isAborting() const;
  JobState state() const { return stateMachine_.state(); }

  // --- for the downloader and the back ends
  // When the job has no file path: creates a new file (mode 0600, exclusively, never through a
  // link) named "%%%%-%%%%-%%%%-%%%%" with random hex digits in `folder` (empty: the temporary
  // folder) and takes its path. Throws norv::filesystem::filesystem_error when no file can be made.
  void createTempFilePath(const std::string& folder = {});
  void useMemoryOutput();
  // Puts the bytes into the output; returns how many were taken: none when they would pass
  // the output limit.
  std::size_t writeData(const char* data, std::size_t count);
  std::uint64_t getDataWritten() const;
  // Whether the current query was stopped at the output limit.
  bool outputLimitPassed() const;
  void setProgress(std::uint64_t done, std::uint64_t total);
  // Empties the output and the written count before each query.
  void resetDataWritten();
  std::uint32_t attempts() const { return attempts_; }

  DownloadResult executeDownload(const QueryFactories& factories, const std::shared_ptr<ProxyManager>& proxyManager,
                                 const DownloaderConfig& config);

 protected:
  // Every tick of the progress timer while a query runs, and once after the last pass.
  virtual void onProgress() {}
  // Once per started download, with its final code.
  virtual void onDownloadResult(std::int32_t /*resultCode*/) {}
  // Once per back-off tick with the ticks left (an abort ends the countdown), and with (0, 0)
  // when a wait has ended.
  virtual void onRetryCountdown(std::int32_t /*resultCode*/, std::uint32_t /*ticksLeft*/) {}

 private:
  struct PassResult {
    std::int32_t code = InitFailed;
    std::int32_t httpStatus = 0;
  };
  struct RetryDecision {
    bool retry = false;
    std::int32_t code = 0;
  };

  PassResult runQueries(const std::string& url, const std::string& proxyUrl, const QueryFactories& factories,
                        bool retry);
  RetryDecision retryStrategy(std::int32_t code) const;
  void waitBeforeRetry(std::int32_t code);
  void closeOutput();
  std::uint64_t outputLimit() const;  // under the lock

  utils::threading::RWLock lock_;
  JobStateMachine stateMachine_;
  std::mutex backOffMutex_;              // orders abort's wake-up against the back-off's look
  std::condition_variable backOffWake_;  // notified by abort
  std::string url_;
  HeaderMap headers_;
  RetryPolicy policy_;
  std::string filePath_;
  bool memoryOutput_ = false;
  std::uint64_t dataWritten_ = 0;
  norv::filesystem::unique_fd file_;
  std::string memory_;
  std::uint64_t progressDone_ = 0;
  std::uint64_t progressTotal_ = 0;
  std::uint64_t expectedSize_ = 0;
  std::optional<std::uint64_t> outputLimit_;
  bool outputLimitPassed_ = false;
  std::uint32_t attempts_ = 0;
  bool firstTransferSizeKnown_ = false;
  std::uint64_t firstTransferSize_ = 0;
};

}  // namespace norv::downloader
