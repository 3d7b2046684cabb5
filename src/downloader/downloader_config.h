#pragma once
// The downloader's configuration: which back ends to try, in order, the accelerated-host rule and
// where job files live. A plain value, copied into every object that needs it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norv::downloader {

struct DownloaderConfig {
  // Back-end ids in the order they are tried: 0 = curl, 1 = WinHTTP. Must not be empty.
  std::vector<std::uint32_t> backends{};
  // The text that replaces `standardHost` in a job's URL to form its accelerated URL.
  std::string acceleratedHost{};
  // The text searched for in a job's URL.
  std::string standardHost{};
  // The folder for the files of jobs that have no path of their own. It must be private to this
  // process (the pipeline passes its own). Empty: the downloader makes a private folder (mode
  // 0700) in the temporary folder and removes it when it ends.
  std::string jobFolder{};

  // The job URL with the first occurrence of `standardHost` replaced by `acceleratedHost`; no
  // value when either host is empty or the URL does not hold `standardHost`.
  std::optional<std::string> createAcceleratedUrl(const std::string& url) const;
};

}  // namespace norv::downloader
