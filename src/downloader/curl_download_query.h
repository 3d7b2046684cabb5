#pragma once
// The curl back end (id 0): one libcurl easy transfer per query, written through the job's
// output, reporting progress to the job and stopping when the job is aborted.
//
// Threads: a query runs on the worker of its job; the factory is shared read-only. Trust comes
// from the machine's trusted roots (standins::net::apply_ca); only http and https are followed.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "downloader/download_query.h"

namespace norv::downloader {

// The job's headers as a libcurl list, "name:value" each, in the map's order.
class CurlHeaders {
 public:
  explicit CurlHeaders(const HeaderMap& headers);
  ~CurlHeaders();
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class CurlDownloadQueryFactory : public DownloadQueryFactory {
 public:
  // curl_global_init; throws std::runtime_error "Failed to initialize global CURL".
  CurlDownloadQueryFactory();
  ~CurlDownloadQueryFactory() override;
  std::shared_ptr<DownloadQuery> createQuery(std::string url, std::string proxyUrl, const HeaderMap& headers) override;
};

class CurlDownloadQuery : public DownloadQuery {
 public:
  CurlDownloadQuery(std::string url, std::string proxyUrl, const HeaderMap& headers);
  ~CurlDownloadQuery() override;
  CurlDownloadQuery(const CurlDownloadQuery&) = delete;
  CurlDownloadQuery& operator=(const CurlDownloadQuery&) = delete;

  DownloadResult executeDownload(std::shared_ptr<DownloadJob> job) override;
  TransferInfo getTransferInfo() override;

  // The code of a finished transfer: the libcurl result, then the HTTP status over it (403 and
  // 404 their own codes, any other status from 400 up a failure worth a retry).
  static DownloadResult mapResult(CURLcode result, long httpStatus);

 private:
  void logError23(const std::string& filePath, std::int64_t requiredBytes) const;

  CURL* handle_ = nullptr;
  CurlHeaders headers_;
  std::string url_;
  std::optional<std::string> proxyUrl_;
};

}  // namespace norv::downloader
