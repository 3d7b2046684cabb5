#pragma once
// The WinHTTP back end (id 1): one GET through WinHTTP, always over TLS, with a DNS pre-check,
// a status check and a read loop that writes through the job's output.
//
// Threads: a query runs on the worker of its job and owns its session, connection and request.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "downloader/download_query.h"
#include "downloader/winhttp_wrapper.h"

namespace norv::downloader {

class WinApiDownloadQueryFactory : public DownloadQueryFactory {
 public:
  using WrapperMaker = std::function<std::shared_ptr<IWinHttpWrapper>()>;
  // `makeWrapper` gives each query its wrapper; empty: a WinHttpWrapper (tests script their own).
  explicit WinApiDownloadQueryFactory(WrapperMaker makeWrapper = {});
  // Throws std::runtime_error when the session cannot be set up.
  std::shared_ptr<DownloadQuery> createQuery(std::string url, std::string proxyUrl, const HeaderMap& headers) override;

 private:
  WrapperMaker makeWrapper_;
};

class WinApiDownloadQuery : public DownloadQuery {
 public:
  // Opens the session ("TavrickDownloader/1.0", the machine's proxy, TLS 1.2, connect time-out
  // 20 s); throws std::runtime_error with the failed step's text.
  WinApiDownloadQuery(std::string url, std::string proxyUrl, const HeaderMap& headers,
                      std::shared_ptr<IWinHttpWrapper> wrapper = nullptr);
  ~WinApiDownloadQuery() override;
  WinApiDownloadQuery(const WinApiDownloadQuery&) = delete;
  WinApiDownloadQuery& operator=(const WinApiDownloadQuery&) = delete;

  DownloadResult executeDownload(std::shared_ptr<DownloadJob> job) override;
  TransferInfo getTransferInfo() override;

  // Error values and HTTP statuses alike.
  static DownloadResult mapWinHttpError(win::DWORD value);

 private:
  DownloadResult handleWinApiError(const std::string& context) const;
  DownloadResult extractUrlComponents(std::wstring& host, win::INTERNET_PORT& port, std::wstring& path);
  DownloadResult handleDataAvailable(DownloadJob* job, win::DWORD available);
  static bool validateHostnameResolution(const std::wstring& host);

  std::shared_ptr<IWinHttpWrapper> wrapper_;
  std::string url_;
  std::optional<std::string> proxyUrl_;
  std::wstring headerBlock_;
  win::HINTERNET session_ = nullptr;
  win::HINTERNET connection_ = nullptr;
  win::HINTERNET request_ = nullptr;
  std::uint64_t contentLength_ = 0;
  bool hasContentLength_ = false;
};

}  // namespace norv::downloader
