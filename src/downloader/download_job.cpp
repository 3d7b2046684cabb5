/*
 * Runs one download from start to its final result, trying the back ends in order and repeating
 * the pass after a back-off while the policy allows it. executeDownload picks the URL and reports
 * through the hooks; runQueries makes the passes, and each query hands its bytes back through
 * writeData into a file or a memory buffer. resetDataWritten must come before a query, since it
 * opens or empties the output and clears the counters that the output limit is judged by. The
 * reader/writer lock guards the settings, output and progress, while a separate mutex lets an
 * abort cut a back-off wait short.
 */
#include "downloader/download_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation/timer/timer.h"
#include "logging/log.h"
#include "standins/clock.h"
#include "standins/faults.h"

namespace norv::downloader {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

// Job files are private to this process: created 0600, never opened through a link.
constexpr int kJobFileFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
// Applied by open only when it creates the file; a file already at the path keeps its permissions.
constexpr mode_t kJobFileMode = 0600;

}  // namespace

DownloadJob::DownloadJob(const RetryPolicy& policy) : policy_(policy) {}

// The path may have come from setFilePath as well as createTempFilePath; either way its file goes
// with the job. ENOENT stays quiet because a path can be set without a file ever being created
// there.
DownloadJob::~DownloadJob() {
  file_.close();
  if (filePath_.empty()) return;
  if (::unlink(filePath_.c_str()) != 0 && errno != ENOENT) {
    // Saved first, because logging may change errno.
    const int error = errno;
    NORV_LOG_ERROR("Downloader: Failed to remove temporary download file '%s'. Error code %d.", filePath_.c_str(),
                   error);
  }
}

void DownloadJob::setUrl(const std::string& url) {
  WriterLockGuard guard(lock_);
  url_ = url;
}

std::string DownloadJob::getUrl() const {
  ReaderLockGuard guard(lock_);
  return url_;
}

void DownloadJob::setHeaders(const HeaderMap& headers) {
  WriterLockGuard guard(lock_);
  headers_ = headers;
}

HeaderMap DownloadJob::getHeaders() const {
  ReaderLockGuard guard(lock_);
  return headers_;
}

// Only stores the path: the file is opened by the next resetDataWritten, and the destructor
// unlinks whatever path is held last.
void DownloadJob::setFilePath(const std::string& path) {
  WriterLockGuard guard(lock_);
  filePath_ = path;
}

std::string DownloadJob::getFilePath() const {
  ReaderLockGuard guard(lock_);
  return filePath_;
}

void DownloadJob::setExpectedSize(std::uint64_t size) {
  WriterLockGuard guard(lock_);
  expectedSize_ = size;
}

void DownloadJob::setOutputLimit(std::uint64_t bytes) {
  WriterLockGuard guard(lock_);
  outputLimit_ = bytes;
}

std::optional<std::uint64_t> DownloadJob::getOutputLimit() const {
  ReaderLockGuard guard(lock_);
  return outputLimit_;
}

// Takes no lock itself, so the caller must hold lock_. A file without a set limit gets the largest
// 64-bit value; a memory output set to 100 MiB still gets 64 MiB.
std::uint64_t DownloadJob::outputLimit() const {
  const bool toFile = !filePath_.empty() && !memoryOutput_;
  const std::uint64_t limit = outputLimit_.value_or(std::numeric_limits<std::uint64_t>::max());
  return toFile ? limit : std::min(limit, kMemoryOutputLimit);
}

void DownloadJob::getProgress(std::uint64_t& done, std::uint64_t& total) const {
  ReaderLockGuard guard(lock_);
  total = progressTotal_ != 0 ? progressTotal_ : expectedSize_;
  done = progressDone_;
  // A first size of zero leaves done unscaled and avoids a division by zero. With a first transfer
  // and a total of 1000 bytes each the factor is 1, so 1000 done stays 1000.
  if (firstTransferSize_ != 0) {
    const float scaled =
        static_cast<float>(total) / static_cast<float>(firstTransferSize_) * static_cast<float>(progressDone_);
    done = static_cast<std::uint64_t>(scaled);
  }
}

std::string DownloadJob::getMemoryContent() const {
  ReaderLockGuard guard(lock_);
  return memory_;
}

bool DownloadJob::abort() {
  const bool applied = stateMachine_.abort();
  // Ends a back-off wait at once. Taking the mutex orders the state change before the waiter's
  // next look at it: a waiter that looked before is waiting by now, and is woken.
  { const std::lock_guard lock(backOffMutex_); }
  backOffWake_.notify_all();
  return applied;
}

bool DownloadJob::isAborting() const { return stateMachine_.isInState({JobState::Aborting, JobState::Aborted}); }

// The empty file made here reserves the name. Its descriptor is closed at once, and
// resetDataWritten opens the file again when a query is about to run.
void DownloadJob::createTempFilePath(const std::string& folder) {
  WriterLockGuard guard(lock_);
  if (!filePath_.empty()) return;
  const filesystem::path base = folder.empty() ? filesystem::temp_directory_path() : filesystem::path(folder);
  // A name that exists already (or a link planted under it) is never reused: draw again.
  for (int tries = 0; tries < 16; ++tries) {
    const std::string candidate = (base / filesystem::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
    const int fd = ::open(candidate.c_str(), kJobFileFlags | O_CREAT | O_EXCL, kJobFileMode);
    if (fd >= 0) {
      ::close(fd);
      filePath_ = candidate;
      return;
    }
    // Only a name clash is worth another draw; an error such as a missing folder would come back
    // for each name.
    if (errno != EEXIST) {
      const std::error_code ec(errno, std::generic_category());
      throw filesystem::filesystem_error("createTempFilePath", filesystem::path(candidate), ec);
    }
  }
  throw filesystem::filesystem_error("createTempFilePath", base, std::make_error_code(std::errc::file_exists));
}

void DownloadJob::useMemoryOutput() {
  WriterLockGuard guard(lock_);
  memoryOutput_ = true;
}

std::size_t DownloadJob::writeData(const char* data, std::size_t count) {
  WriterLockGuard guard(lock_);
  const std::uint64_t limit = outputLimit();
  // The first test keeps the subtraction from wrapping, and subtracting avoids the overflow that
  // adding count could cause. With a limit of 1024 and 1000 bytes written, 24 more are taken, but
  // 25 are refused as a whole.
  if (dataWritten_ > limit || count > limit - dataWritten_) {
    // Taking none of them makes the back end end the transfer at once.
    outputLimitPassed_ = true;
    return 0;
  }
  std::size_t written = 0;
  if (!filePath_.empty() && !memoryOutput_) {
    if (!file_.valid() || standins::faults::hit(standins::faults::fs_write, filePath_)) return 0;
    while (written < count) {
      const ssize_t n = ::write(file_.get(), data + written, count - written);
      // A signal before any byte was written is no failure. Other errors end the loop with a short
      // count, which tells the back end that the write failed.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  } else {
    memory_.append(data, count);
    written = count;
  }
  dataWritten_ += written;
  return written;
}

std::uint64_t DownloadJob::getDataWritten() const {
  ReaderLockGuard guard(lock_);
  return dataWritten_;
}

bool DownloadJob::outputLimitPassed() const {
  ReaderLockGuard guard(lock_);
  return outputLimitPassed_;
}

void DownloadJob::setProgress(std::uint64_t done, std::uint64_t total) {
  WriterLockGuard guard(lock_);
  progressDone_ = done;
  // A zero total means the size is not known, so the last known total stays.
  if (total != 0) progressTotal_ = total;
}

// For a file output this is also the step that opens it, so it is needed before the first query
// too. The progress counters are left as they are.
void DownloadJob::resetDataWritten() {
  WriterLockGuard guard(lock_);
  NORV_LOG_INFO("Downloader: Resetting data_written due to failed download.");
  if (!filePath_.empty() && !memoryOutput_) {
    file_.close();
    // Truncates what an earlier query wrote; a failed open leaves no file, so writes take nothing.
    file_ = filesystem::unique_fd(::open(filePath_.c_str(), kJobFileFlags | O_CREAT | O_TRUNC, kJobFileMode));
  } else {
    memory_.clear();
  }
  dataWritten_ = 0;
  outputLimitPassed_ = false;
}

// Closes the descriptor but keeps the path, so the file stays in place until the job is destroyed.
void DownloadJob::closeOutput() {
  WriterLockGuard guard(lock_);
  if (file_.valid()) file_.close();
}

DownloadResult DownloadJob::executeDownload(const QueryFactories& factories,
                                            const std::shared_ptr<ProxyManager>& proxyManager,
                                            const DownloaderConfig& config) {
  std::int32_t code = InitFailed;
  // A refused start, as after an abort while idle, returns before any hook is called.
  if (!stateMachine_.start()) return InitFailed;
  bool reported = false;
  try {
    const std::string url = getUrl();
    const std::string proxyUrl = proxyManager ? proxyManager->getProxyUrl(url) : std::string();
    NORV_LOG_INFO("Downloader: Initiating download for url: '%s', proxy url: '%s'", url.c_str(), proxyUrl.c_str());

    PassResult result;
    bool done = false;
    // The accelerated URL gets one pass without back-off. Only 200 or 206 makes it final:
    // mapResult also gives Success for other statuses below 400, and those still lead to the job's
    // own URL.
    if (const auto accelerated = config.createAcceleratedUrl(url)) {
      result = runQueries(*accelerated, proxyUrl, factories, false);
      done = result.code == Success && (result.httpStatus == 200 || result.httpStatus == 206);
    }
    if (!done) result = runQueries(url, proxyUrl, factories, true);
    code = result.code;

    NORV_LOG_INFO("Downloader: Download finished with HTTP response code %ld and result code %ld",
                  static_cast<long>(result.httpStatus), static_cast<long>(code));
    onProgress();
    closeOutput();
    // Set before the hook runs, so a hook that throws is not called a second time from the handler
    // below.
    reported = true;
    onDownloadResult(code);
    stateMachine_.finish();
    return static_cast<DownloadResult>(code);
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Download job: Exception caught during download: %s", e.what());
    // The owner waits for one result per started download: an exception before it was given
    // still ends the download with a result.
    if (!reported) {
      reported = true;
      try {
        // The code can already be Success here when onProgress threw after a good pass; the owner
        // must not be told of success then. A second exception from the hook is dropped so that
        // finish still runs and the first one reaches the caller.
        onDownloadResult(code == Success ? DownloadFailed : code);
      } catch (...) {
      }
    }
    stateMachine_.finish();
    throw;
  }
}

// Asks the back ends in order until one succeeds; otherwise the last one tried decides the code.
// With no usable factory the result keeps its default, InitFailed.
DownloadJob::PassResult DownloadJob::runQueries(const std::string& url, const std::string& proxyUrl,
                                                const QueryFactories& factories, bool retry) {
  PassResult result;
  if (std::none_of(factories.begin(), factories.end(), [](const auto& factory) { return factory != nullptr; }))
    return result;

  std::shared_ptr<DownloadQuery> lastQuery;
  bool stopped = false;  // at the output limit: neither another back end nor a retry would help
  if (!isAborting()) {
    const HeaderMap headers = getHeaders();
    for (;;) {
      for (const auto& factory : factories) {
        if (!factory) continue;
        if (isAborting()) break;
        resetDataWritten();
        std::shared_ptr<DownloadQuery> query;
        try {
          query = factory->createQuery(url, proxyUrl, headers);
        } catch (const std::exception& e) {
          // A back end that cannot be set up fails its own attempt; the others still get theirs.
          NORV_LOG_ERROR("Downloader: Failed to create a download query: %s", e.what());
          result.code = InitFailed;
          continue;
        }
        if (!query) continue;
        lastQuery = query;
        // The timer holds the job weakly, so a tick cannot keep it alive, while self keeps it
        // alive for the query. shared_from_this throws std::bad_weak_ptr when no shared pointer
        // owns the job.
        const std::weak_ptr<DownloadJob> weak = weak_from_this();
        auto self = shared_from_this();
        {
          utils::timer::Periodic timer(
              policy_.progressIntervalMs,
              [weak](std::chrono::steady_clock::time_point) {
                if (auto job = weak.lock()) job->onProgress();
              },
              "Download Job Progress Reporting", true);
          result.code = query->executeDownload(self);
          timer.Stop();
        }
        if (outputLimitPassed()) {
          std::uint64_t limit = 0;
          {
            ReaderLockGuard guard(lock_);
            limit = outputLimit();
          }
          NORV_LOG_ERROR(
              "Downloader: the response passed the output limit of %llu bytes and was stopped, url: %s",
              static_cast<unsigned long long>(limit), url.c_str());
          // Replaces the back end's own code, which would only show that its write was refused.
          result.code = PartialTransfer;
          stopped = true;
          break;
        }
        if (result.code == Success) break;
      }
      if (result.code == Success || !retry || stopped) break;
      const RetryDecision decision = retryStrategy(result.code);
      if (!decision.retry) {
        result.code = decision.code;
        break;
      }
      waitBeforeRetry(result.code);
      // An abort during the wait leaves the code of the last query as the result.
      if (isAborting()) break;
    }
  }

  if (result.code == Success && lastQuery) {
    const TransferInfo info = lastQuery->getTransferInfo();
    WriterLockGuard guard(lock_);
    // Taken from the first successful transfer only and kept afterwards as the base that
    // getProgress scales by.
    if (!firstTransferSizeKnown_) {
      firstTransferSize_ = info.bytes;
      firstTransferSizeKnown_ = true;
    }
    progressTotal_ = info.bytes;
    result.httpStatus = info.statusCode;
  }
  return result;
}

DownloadJob::RetryDecision DownloadJob::retryStrategy(std::int32_t code) const {
  if (!isRetryable(code)) return {false, code};
  // A limit of -1 means no end. With a limit of 3, attempts 0, 1 and 2 allow another pass and 3
  // does not, so at most four passes run.
  if (policy_.maxRetries != -1 && policy_.maxRetries <= static_cast<std::int64_t>(attempts_)) {
    NORV_LOG_WARN("Downloader: Maximum number of retries reached. Retries disabled.");
    return {false, RetriesExhausted};
  }
  return {true, code};
}

// The delay is picked by the number of waits so far and stays at the last entry: delays of 5, 10
// and 20 give 5, 10, 20, 20 ticks. An empty list gives no ticks, only the closing (0, 0).
void DownloadJob::waitBeforeRetry(std::int32_t code) {
  std::uint32_t ticks = 0;
  if (!policy_.delays.empty())
    ticks = policy_.delays[std::min<std::size_t>(attempts_, policy_.delays.size() - 1)];
  // An abort ends the wait at once: the owner's end, which aborts the job, would otherwise wait
  // out the whole back-off for the worker.
  for (; ticks > 0 && !isAborting(); --ticks) {
    onRetryCountdown(code, ticks);
    // Without a tick length the countdown is still reported in full, just without sleeping.
    if (policy_.tickMs <= 0) continue;
    std::unique_lock lock(backOffMutex_);
    if (standins::clock::sleep_unless(lock, backOffWake_, std::chrono::milliseconds(policy_.tickMs),
                                      [this] { return isAborting(); }))
      break;
  }
  onRetryCountdown(0, 0);
  // A wait cut short by an abort counts as well.
  ++attempts_;
}

}  // namespace norv::downloader
