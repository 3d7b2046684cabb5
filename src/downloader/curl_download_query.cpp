/*
 * Runs a single HTTP download through libcurl's easy interface and translates the outcome into a
 * DownloadResult. The factory sets up libcurl for the process and makes queries, each with its own
 * handle. During `executeDownload` libcurl calls back into the job, which receives the bytes and
 * the progress and can ask for an abort. Transfer result and HTTP status are then combined by
 * `mapResult`, while `getTransferInfo` reads the figures still stored in the handle. The factory
 * has to outlive its queries, as its destructor shuts libcurl down.
 */
#include "downloader/curl_download_query.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "downloader/download_job.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "standins/faults.h"
#include "standins/net/ca.h"

namespace norv::downloader {

namespace {

constexpr const char* kUserAgent = "TavrickDownloader/1.0";
// As many redirects as WinHTTP follows by default: a loop ends with CURLE_TOO_MANY_REDIRECTS
// instead of running for ever.
constexpr long kMaxRedirects = 10;

// libcurl compares the returned count with the bytes it offered; a different number ends the
// transfer with CURLE_WRITE_ERROR, which becomes WriteFailed.
size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<DownloadJob*>(user)->writeData(data, size * count);
}

int progressCallback(void* user, curl_off_t downloadTotal, curl_off_t downloadedNow, curl_off_t, curl_off_t) {
  auto* job = static_cast<DownloadJob*>(user);
  job->setProgress(static_cast<std::uint64_t>(downloadedNow), static_cast<std::uint64_t>(downloadTotal));
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which is reported as
  // TransferAborted. The total is 0 as long as the size is unknown.
  return job->isAborting() ? 1 : 0;
}

}  // namespace

CurlHeaders::CurlHeaders(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    const std::string line = name + ":" + value;
    // curl_slist_append copies the text, so `line` may go out of scope. With no headers the list
    // stays null, and the query then leaves the option unset.
    list_ = curl_slist_append(list_, line.c_str());
    NORV_LOG_INFO("Downloader: Added header %s", line.c_str());
  }
}

CurlHeaders::~CurlHeaders() { curl_slist_free_all(list_); }

CurlDownloadQueryFactory::CurlDownloadQueryFactory() {
  const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
  if (result != CURLE_OK) {
    NORV_LOG_ERROR("Downloader: Failed to initialize global CURL with %d", static_cast<int>(result));
    // Throwing from the constructor means the destructor does not run, so a failed initialisation
    // is not followed by a global cleanup.
    throw std::runtime_error("Failed to initialize global CURL");
  }
}

CurlDownloadQueryFactory::~CurlDownloadQueryFactory() { curl_global_cleanup(); }

std::shared_ptr<DownloadQuery> CurlDownloadQueryFactory::createQuery(std::string url, std::string proxyUrl,
                                                                     const HeaderMap& headers) {
  return std::make_shared<CurlDownloadQuery>(std::move(url), std::move(proxyUrl), headers);
}

CurlDownloadQuery::CurlDownloadQuery(std::string url, std::string proxyUrl, const HeaderMap& headers)
    : handle_(curl_easy_init()), headers_(headers), url_(std::move(url)), proxyUrl_(std::move(proxyUrl)) {}

CurlDownloadQuery::~CurlDownloadQuery() {
  // The handle refers to the header list, and this body runs before `headers_` is destroyed, so
  // the list outlives its user.
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

// Blocks until the transfer ends. The callbacks get a raw pointer to the job; the shared pointer
// parameter keeps the job alive for the whole call.
DownloadResult CurlDownloadQuery::executeDownload(std::shared_ptr<DownloadJob> job) {
  if (!job) {
    NORV_LOG_WARN(
        "Downloader: Received a null pointer for the download job in Curl executeDownload. Unable to proceed.");
    return InitFailed;
  }
  if (handle_ == nullptr) {
    NORV_LOG_WARN("Downloader: Failed to initialize curl. Cannot download from %s.", url_.c_str());
    return InitFailed;
  }
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  DownloadJob* const user = job.get();

  curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
  if (headers_.get() != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &progressCallback);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, user);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, user);
  // What the job has already written sets the starting point: after 1000 bytes, the request asks
  // for byte 1000 onwards. A new job starts at 0.
  const auto offset = static_cast<curl_off_t>(job->getDataWritten());
  NORV_LOG_INFO("Resuming download from byte: %ld, url : %s", static_cast<long>(offset), url_.c_str());
  curl_easy_setopt(handle_, CURLOPT_RESUME_FROM_LARGE, offset);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  // This sets the lowest accepted version, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, 40000L);
  // There is no limit on the total time. A transfer ends as TimedOut when it stays below 300 bytes
  // per second for 20 seconds, so a large but steady download can run as long as it needs.
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, 20L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 300L);
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Neither a URL from a document nor a redirect may lead to file:// or another scheme.
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, kUserAgent);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer.data());
  // An empty proxy means no proxy at all, whatever the environment says.
  curl_easy_setopt(handle_, CURLOPT_PROXY, proxyUrl_ ? proxyUrl_->c_str() : "");
  standins::net::apply_ca(handle_);

  const CURLcode result = curl_easy_perform(handle_);
  if (result != CURLE_OK) {
    NORV_LOG_ERROR("Downloader: CURL operation failed with error: %s, url: %s, error buffer: %s",
                   curl_easy_strerror(result), url_.c_str(), errorBuffer.data());
    // A write refused at the job's output limit is no question of disk space.
    if (result == CURLE_WRITE_ERROR && !job->outputLimitPassed()) {
      // Stays at -1 when the server sent no length, in which case there is nothing to compare with
      // the free space.
      curl_off_t required = -1;
      curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &required);
      if (required > 0)
        logError23(job->getFilePath(), required);
      else
        NORV_LOG_ERROR("Downloader: CURLINFO_CONTENT_LENGTH_DOWNLOAD - cannot get required size!");
    }
  }
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers to the buffer and the job: drop them before they go.
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
  return mapResult(result, status);
}

DownloadResult CurlDownloadQuery::mapResult(CURLcode result, long httpStatus) {
  DownloadResult code = DownloadFailed;
  switch (result) {
    case CURLE_OK: code = Success; break;
    case CURLE_FAILED_INIT: code = InitFailed; break;
    case CURLE_COULDNT_CONNECT: code = ConnectFailed; break;
    case CURLE_PARTIAL_FILE: code = PartialTransfer; break;
    case CURLE_WRITE_ERROR: code = WriteFailed; break;
    case CURLE_OPERATION_TIMEDOUT: code = TimedOut; break;
    case CURLE_ABORTED_BY_CALLBACK: code = TransferAborted; break;
    default: code = DownloadFailed; break;
  }
  // The status is looked at after the transfer code because libcurl reports CURLE_OK for an error
  // page here. 404 with CURLE_OK gives NotFound, 403 replaces even a write error, and 500 turns
  // Success into DownloadFailed but leaves TimedOut as it is.
  if (httpStatus == 403) return Forbidden;
  if (httpStatus == 404) return NotFound;
  // An error page is not the content asked for: fail the attempt so that it is retried.
  if (httpStatus >= 400 && code == Success) return DownloadFailed;
  return code;
}

// The figures describe the handle's latest transfer and are 0 before the first one. Bytes from an
// earlier, resumed attempt are not included.
TransferInfo CurlDownloadQuery::getTransferInfo() {
  if (handle_ == nullptr) return {};
  long status = 0;
  curl_off_t bytes = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(handle_, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  return {static_cast<std::int32_t>(status), static_cast<std::uint64_t>(bytes)};
}

// Serves the log only and does not change the download's result.
void CurlDownloadQuery::logError23(const std::string& filePath, std::int64_t requiredBytes) const {
  // The volume of the file: its folder, which exists even when the file could not be made.
  const std::string folder = std::filesystem::path(filePath).parent_path().string();
  std::int64_t available = -1;
  int error = 0;
  // A matching fault takes the place of the real query: it supplies either the free space or an
  // error, with ENOSPC as the fallback.
  if (const auto fault = standins::faults::hit(standins::faults::fs_free_space, folder)) {
    if (fault->value)
      available = *fault->value;
    else
      error = static_cast<int>(fault->error_or(ENOSPC));
  } else {
    std::error_code ec;
    available = static_cast<std::int64_t>(filesystem::available_space(filesystem::path(folder), ec));
    if (ec) error = ec.value();
  }
  if (error != 0) {
    NORV_LOG_WARN("Downloader: failed to execute get_disk_space_remaining. Error code: %d!", error);
    return;
  }
  // Logged only if the space is really too small: 500 required and 400 available gives a line, 500
  // and 500 does not.
  if (requiredBytes > available)
    NORV_LOG_ERROR("Downloader: not enough space to download content! Required: %ld, available: %ld bytes",
                   static_cast<long>(requiredBytes), static_cast<long>(available));
}

}  // namespace norv::downloader
