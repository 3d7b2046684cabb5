#pragma once
// How often and after which waits a download job repeats its passes over the back ends.

#include <cstdint>
#include <vector>

namespace norv::downloader {

struct RetryPolicy {
  // Ticks to wait before retry n (from 0): entry min(n, size - 1). An empty list waits nothing.
  std::vector<std::uint32_t> delays{0};
  // Retries allowed; -1 = unlimited; any other negative value allows none.
  std::int32_t maxRetries = 0;
  // Length of one tick in milliseconds; 0 or less: no sleeping.
  std::int64_t tickMs = 0;
  // Period of the progress timer in milliseconds.
  std::int64_t progressIntervalMs = 500;
};

}  // namespace norv::downloader
