#pragma once
// The back-end interfaces: a factory per back end makes one query per transfer attempt, and a
// proxy manager picks the proxy for a URL.
//
// Threads: factories and the proxy manager are shared, read-only, by every running download; a
// query belongs to the one worker that runs its attempt.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader/download_result.h"

namespace norv::downloader {

class DownloadJob;

using HeaderMap = std::unordered_map<std::string, std::string>;

// The HTTP status of a finished transfer and its byte count as the back end reports it.
struct TransferInfo {
  std::int32_t statusCode = 0;
  std::uint64_t bytes = 0;
};

// One transfer attempt by one back end.
class DownloadQuery {
 public:
  virtual ~DownloadQuery() = default;
  // Runs the transfer into the job's output; never throws for a transfer failure.
  virtual DownloadResult executeDownload(std::shared_ptr<DownloadJob> job) = 0;
  virtual TransferInfo getTransferInfo() = 0;
};

class DownloadQueryFactory {
 public:
  virtual ~DownloadQueryFactory() = default;
  // The query keeps copies of the strings and reads `headers` only while it is built. May throw
  // when the back end cannot be set up.
  virtual std::shared_ptr<DownloadQuery> createQuery(std::string url, std::string proxyUrl,
                                                     const HeaderMap& headers) = 0;
};

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  // The proxy URL to use for `url`; empty for a direct connection.
  virtual std::string getProxyUrl(const std::string& url) = 0;
};

using QueryFactories = std::vector<std::shared_ptr<DownloadQueryFactory>>;

}  // namespace norv::downloader
