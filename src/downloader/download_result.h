#pragma once
// The result code of one transfer attempt and of a whole download. The numbers are fixed: the
// pipeline's jobs compare against them and the logs print them.

#include <cstdint>

namespace norv::downloader {

enum DownloadResult : std::int32_t {
  Success = 200,
  LengthMismatch = 0,     // WinHTTP: the body ended with fewer or more bytes than announced
  DownloadFailed = 1,     // any failure without a more specific code
  InitFailed = 2,         // the download or a query could not be set up
  ConnectFailed = 3,
  PartialTransfer = 4,
  WriteFailed = 5,        // the output took fewer bytes than it was given (disk full, not writable)
  TimedOut = 6,
  RetriesExhausted = 7,   // only the retry policy produces it
  NotFound = 8,           // HTTP 404
  Forbidden = 9,          // HTTP 403
  TransferAborted = 10,
  Reserved = 11,
  InvalidUrl = 12,
  NameNotResolved = 13,
  CannotConnect = 14,
};

// Whether a code is worth another pass: everything but success and {5, 8, 9, 10, 11, 12, 13}.
constexpr bool isRetryable(std::int32_t code) {
  switch (code) {
    case Success:
    case WriteFailed:
    case NotFound:
    case Forbidden:
    case TransferAborted:
    case Reserved:
    case InvalidUrl:
    case NameNotResolved:
      return false;
    default:
      return true;
  }
}

}  // namespace norv::downloader
