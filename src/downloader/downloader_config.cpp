/*
 * Forms a job's second URL by plain text replacement without parsing the URL, so the first match
 * counts wherever it stands, in the path too.
 */
#include "downloader/downloader_config.h"

#include "logging/log.h"

namespace norv::downloader {

std::optional<std::string> DownloaderConfig::createAcceleratedUrl(const std::string& url) const {
  if (standardHost.empty() || acceleratedHost.empty()) return std::nullopt;
  std::string accelerated = url;
  const auto at = accelerated.find(standardHost);
  if (at == std::string::npos) return std::nullopt;
  accelerated.replace(at, standardHost.size(), acceleratedHost);
  // Equal hosts replace the text with itself, which gives no second address to try.
  if (accelerated == url) return std::nullopt;
  NORV_LOG_DEBUG("Downloader: Accelerated url: %s -> %s", url.c_str(), accelerated.c_str());
  return accelerated;
}

}  // namespace norv::downloader
