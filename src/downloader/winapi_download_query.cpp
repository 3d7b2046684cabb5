/*
 * Downloads one URL with a GET through a WinHTTP wrapper. The constructor opens and configures the
 * session; executeDownload then splits the URL, connects, sends the request, insists on status 200
 * and loops over the body, where handleDataAvailable writes each block to the job. Handles and
 * contentLength_ live in the object, so getTransferInfo can still be asked after the download has
 * ended, until the destructor closes the handles. Failed API calls are turned into a
 * DownloadResult from the thread's last error.
 */
#include "downloader/winapi_download_query.h"

#include <netdb.h>
#include <sys/socket.h>

#include <stdexcept>
#include <vector>

#include "downloader/download_job.h"
#include "logging/log.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace norv::downloader {

namespace {

constexpr const wchar_t* kWideUserAgent = L"TavrickDownloader/1.0";
// Counted in wide characters, not bytes; it is both the size of each buffer and the capacity told
// to crackUrl.
constexpr win::DWORD kUrlBufferLength = 2048;

// Text that cannot be converted becomes an empty string here and in wide(), so callers see no
// error.
std::string utf8(const std::wstring& text) { return standins::utf::to_utf8(text).value_or(std::string()); }
std::wstring wide(const std::string& text) { return standins::utf::to_wide(text).value_or(std::wstring()); }

// The URL-components record with its own buffers for scheme, host, path and extra information;
// they live for one executeDownload.
struct UrlComponentsWrapper {
  // The record keeps raw pointers into the four vectors, so they must not be resized while it is
  // in use, and a copy of the wrapper would still point into the original's buffers.
  explicit UrlComponentsWrapper(win::DWORD length)
      : scheme(length), host(length), path(length), extra(length), components{} {
    components.dwStructSize = sizeof(components);
    components.lpszScheme = scheme.data();
    components.dwSchemeLength = length;
    components.lpszHostName = host.data();
    components.dwHostNameLength = length;
    components.lpszUrlPath = path.data();
    components.dwUrlPathLength = length;
    components.lpszExtraInfo = extra.data();
    components.dwExtraInfoLength = length;
  }
  std::vector<wchar_t> scheme, host, path, extra;
  win::URL_COMPONENTS components;
};

}  // namespace

WinApiDownloadQueryFactory::WinApiDownloadQueryFactory(WrapperMaker makeWrapper)
    : makeWrapper_(std::move(makeWrapper)) {}

std::shared_ptr<DownloadQuery> WinApiDownloadQueryFactory::createQuery(std::string url, std::string proxyUrl,
                                                                       const HeaderMap& headers) {
  // With no maker set the query receives null and creates a WinHttpWrapper itself.
  return std::make_shared<WinApiDownloadQuery>(std::move(url), std::move(proxyUrl), headers,
                                               makeWrapper_ ? makeWrapper_() : nullptr);
}

WinApiDownloadQuery::WinApiDownloadQuery(std::string url, std::string proxyUrl, const HeaderMap& headers,
                                         std::shared_ptr<IWinHttpWrapper> wrapper)
    : wrapper_(wrapper ? std::move(wrapper) : std::make_shared<WinHttpWrapper>()),
      url_(std::move(url)),
      proxyUrl_(std::move(proxyUrl)) {
  // Each header becomes one line ending in CRLF, the form sendRequest expects: name A with value 1
  // gives "A: 1\r\n".
  for (const auto& [name, value] : headers) headerBlock_ += wide(name) + L": " + wide(value) + L"\r\n";

  // The error is logged first, because closing the handle may replace the last error that
  // handleWinApiError reads.
  auto fail = [this](const char* context) {
    handleWinApiError(context);
    // The destructor does not run for a constructor that throws: close what is open.
    wrapper_->closeHandle(session_);
    session_ = nullptr;
    throw std::runtime_error(context);
  };
  session_ = wrapper_->open(kWideUserAgent, win::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            win::WINHTTP_NO_PROXY_NAME, win::WINHTTP_NO_PROXY_BYPASS, 0);
  if (session_ == nullptr) fail("Failed to initialize WinHTTP session");
  win::DWORD protocols = win::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (!wrapper_->setOption(session_, win::WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
    fail("Failed to set secure protocols");
  // In milliseconds, so 20 s to connect.
  win::DWORD connectTimeout = 20000;
  if (!wrapper_->setOption(session_, win::WINHTTP_OPTION_CONNECT_TIMEOUT, &connectTimeout, sizeof connectTimeout))
    fail("Failed to set connection timeout");
}

// Children are closed before their parents: the request belongs to the connection, and the
// connection to the session.
WinApiDownloadQuery::~WinApiDownloadQuery() {
  wrapper_->closeHandle(request_);
  wrapper_->closeHandle(connection_);
  wrapper_->closeHandle(session_);
}

// Serves two kinds of number: HTTP statuses other than 200 from executeDownload, and last-error
// values. WinHTTP's own codes start above 12000, so they do not meet the statuses. Whatever is not
// listed, such as status 500, becomes DownloadFailed.
DownloadResult WinApiDownloadQuery::mapWinHttpError(win::DWORD value) {
  switch (value) {
    case 0: return Success;
    case 403: return Forbidden;
    case 404: return NotFound;
    case win::ERROR_WINHTTP_TIMEOUT: return TimedOut;
    case win::ERROR_WINHTTP_INVALID_URL: return InvalidUrl;
    case win::ERROR_WINHTTP_NAME_NOT_RESOLVED: return NameNotResolved;
    case win::ERROR_WINHTTP_OPERATION_CANCELLED: return TransferAborted;
    case win::ERROR_WINHTTP_CANNOT_CONNECT: return CannotConnect;
    case win::ERROR_WINHTTP_CONNECTION_ERROR: return ConnectFailed;
    case win::ERROR_WINHTTP_SECURE_FAILURE: return ConnectFailed;
    default: return DownloadFailed;
  }
}

// Call it directly after the failing API call, since another call in between may overwrite the
// last error.
DownloadResult WinApiDownloadQuery::handleWinApiError(const std::string& context) const {
  const win::DWORD error = win::GetLastError();
  const DownloadResult code = mapWinHttpError(error);
  const char* description = "Unknown failure";
  switch (code) {
    case TimedOut: description = "Timeout occurred"; break;
    case TransferAborted: description = "Operation was cancelled"; break;
    case InvalidUrl: description = "Invalid URL"; break;
    case NameNotResolved: description = "Name not resolved (DNS failure)"; break;
    case CannotConnect: description = "Failed to connect"; break;
    // ConnectFailed and DownloadFailed keep the general description; the logged number tells their
    // causes apart.
    default: break;
  }
  NORV_LOG_ERROR("Downloader: %s - %s with error code %d", context.c_str(), description, static_cast<int>(error));
  return code;
}

// Use host, port and path only when the result is Success: path is already filled in when a later
// check fails.
DownloadResult WinApiDownloadQuery::extractUrlComponents(std::wstring& host, win::INTERNET_PORT& port,
                                                         std::wstring& path) {
  UrlComponentsWrapper parts(kUrlBufferLength);
  if (!wrapper_->crackUrl(wide(url_).c_str(), 0, 0, &parts.components))
    return handleWinApiError("Failed to parse URL " + url_);
  // crackUrl replaces each length with the number of characters it found. The clamp keeps a larger
  // value from reading past the buffer.
  auto text = [](const std::vector<wchar_t>& buffer, win::DWORD length) {
    return std::wstring(buffer.data(), std::min<std::size_t>(length, buffer.size()));
  };
  const std::wstring scheme = text(parts.scheme, parts.components.dwSchemeLength);
  // For /f?a=1#top this holds ?a=1#top, and the cut at # below makes the request path /f?a=1.
  // Without a # the search gives npos and substr keeps the whole text.
  const std::wstring extra = text(parts.extra, parts.components.dwExtraInfoLength);
  path = text(parts.path, parts.components.dwUrlPathLength);
  const win::DWORD hostLength = parts.components.dwHostNameLength;
  NORV_LOG_INFO("Downloader: Parsed URL components - Scheme: %s, HostName: %s, UrlPath: %s, ExtraInfo: %s",
                utf8(scheme).c_str(), utf8(text(parts.host, hostLength)).c_str(), utf8(path).c_str(),
                utf8(extra).c_str());
  // A host that fills the buffer leaves no room for a terminator, so 2047 characters is the
  // longest accepted.
  if (hostLength >= kUrlBufferLength) {
    NORV_LOG_ERROR("Downloader: Hostname length exceeds buffer size, unable to safely null-terminate.");
    return InitFailed;
  }
  host = text(parts.host, hostLength);
  port = parts.components.nPort;
  // The query string belongs to the resource: it is sent with the path (the fragment is not).
  path += extra.substr(0, extra.find(L'#'));
  // Only tests that the name resolves; the addresses are discarded. A failure gives InitFailed,
  // not NameNotResolved.
  if (!validateHostnameResolution(host)) {
    NORV_LOG_ERROR("Downloader: Failed to resolve the hostname");
    return InitFailed;
  }
  return Success;
}

bool WinApiDownloadQuery::validateHostnameResolution(const std::wstring& host) {
  const std::string name = utf8(host);
  addrinfo hints{};
  hints.ai_flags = 0;
  // Either address family will do, IPv4 or IPv6.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // On failure getaddrinfo hands out no list, so only the success path frees one.
  if (result != 0) {
    NORV_LOG_ERROR("Downloader: DNS resolution failed for %s with error: %d", name.c_str(), result);
    return false;
  }
  ::freeaddrinfo(found);
  return true;
}

DownloadResult WinApiDownloadQuery::executeDownload(std::shared_ptr<DownloadJob> job) {
  const char* missing = !job ? "Download job is null"
                        : !wrapper_ ? "WinHTTP wrapper is not initialized"
                        : session_ == nullptr ? "WinHTTP session is not initialized"
                                              : nullptr;
  if (missing != nullptr) {
    NORV_LOG_WARN("Downloader: %s. Cannot download from %s.", missing, url_.c_str());
    return InitFailed;
  }
  std::wstring host;
  std::wstring path;
  win::INTERNET_PORT port = 0;
  if (const DownloadResult parsed = extractUrlComponents(host, port, path); parsed != Success) return parsed;

  // This handle and request_ go into members as soon as they are opened, so the destructor closes
  // them whichever return is taken below.
  connection_ = wrapper_->connect(session_, host.c_str(), port, 0);
  if (connection_ == nullptr) return handleWinApiError("Failed to connect to host " + utf8(host));
  // The secure flag is set whatever scheme the URL has; the parsed scheme is only logged.
  request_ = wrapper_->openRequest(connection_, L"GET", path.c_str(), nullptr, win::WINHTTP_NO_REFERER,
                                   win::WINHTTP_DEFAULT_ACCEPT_TYPES, win::WINHTTP_FLAG_SECURE);
  if (request_ == nullptr) return handleWinApiError("Failed to open request");

  std::wstring headers = headerBlock_;
  // A User-Agent given by the caller replaces the default; the search is for this exact spelling
  // and case.
  if (headers.find(L"User-Agent:") == std::wstring::npos) headers += L"User-Agent: TavrickDownloader/1.0\r\n";
  // A length of -1 makes WinHTTP measure the null-terminated header text itself.
  if (!wrapper_->sendRequest(request_, headers.c_str(), static_cast<win::DWORD>(-1), nullptr, 0, 0, 0))
    return handleWinApiError("Failed to send request for URL " + url_);
  // Must succeed before the status and length below can be queried.
  if (!wrapper_->receiveResponse(request_, nullptr)) return handleWinApiError("Failed to receive response");

  win::DWORD status = 0;
  win::DWORD statusSize = sizeof status;
  if (!wrapper_->queryHeaders(request_, win::WINHTTP_QUERY_STATUS_CODE | win::WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                              &status, &statusSize, nullptr))
    return handleWinApiError("Failed to query headers for URL " + url_);
  if (status != 200) {
    NORV_LOG_WARN("Downloader: HTTP request failed with status code %d", static_cast<int>(status));
    return mapWinHttpError(status);
  }

  // Whether the body announces its length; a body without one (chunked) ends when the data does.
  std::uint64_t announced = 0;
  win::DWORD announcedSize = sizeof announced;
  hasContentLength_ = wrapper_->queryHeaders(request_,
                                             win::WINHTTP_QUERY_CONTENT_LENGTH | win::WINHTTP_QUERY_FLAG_NUMBER,
                                             nullptr, &announced, &announcedSize, nullptr) != win::FALSE;
  contentLength_ = hasContentLength_ ? announced : 0;

  // With 100 bytes announced, blocks of 60 and 40 each give Success. The next call finds 0
  // available and gets LengthMismatch, but 100 equals the bytes written, so the loop ends in
  // Success. If the data stops after 60, then 100 differs from 60 and LengthMismatch is returned.
  for (;;) {
    win::DWORD available = 0;
    if (!wrapper_->queryDataAvailable(request_, &available))
      return handleWinApiError("Failed in WinHttpQueryDataAvailable");
    const DownloadResult code = handleDataAvailable(job.get(), available);
    // Without an announced length, zero available is the normal end, so the LengthMismatch in code
    // is ignored and the length becomes what arrived.
    if (available == 0 && !hasContentLength_) {
      contentLength_ = job->getDataWritten();
      return Success;
    }
    if (code != Success && contentLength_ != job->getDataWritten()) return code;
    if (available == 0) return Success;
  }
}

DownloadResult WinApiDownloadQuery::handleDataAvailable(DownloadJob* job, win::DWORD available) {
  // Zero available is reported as a mismatch; the caller decides whether the body was in fact
  // complete.
  if (job == nullptr || available == 0) return LengthMismatch;
  std::vector<char> buffer(available, 0);
  win::DWORD read = 0;
  if (!wrapper_->readData(request_, buffer.data(), available, &read)) {
    const win::DWORD error = win::GetLastError();
    NORV_LOG_ERROR("Downloader: Failed to read data with error code %d", static_cast<int>(error));
    return mapWinHttpError(error);
  }
  if (read == 0) return LengthMismatch;
  if (job->writeData(buffer.data(), read) < read) return PartialTransfer;
  std::uint64_t length = 0;
  win::DWORD lengthSize = sizeof length;
  wrapper_->queryHeaders(request_, win::WINHTTP_QUERY_CONTENT_LENGTH | win::WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                         &length, &lengthSize, nullptr);
  contentLength_ = length;
  // A body without a length counts what arrived.
  if (!hasContentLength_) contentLength_ = job->getDataWritten();
  // Follows the write, so the count includes this block: 60 of 100 with an announced length, 60 of
  // 60 without one.
  job->setProgress(job->getDataWritten(), contentLength_);
  return Success;
}

// The status is 0 while no request is open or when its headers cannot be read.
TransferInfo WinApiDownloadQuery::getTransferInfo() {
  win::DWORD status = 0;
  win::DWORD size = sizeof status;
  if (request_ == nullptr || !wrapper_->queryHeaders(request_, win::WINHTTP_QUERY_STATUS_CODE |
                                                                   win::WINHTTP_QUERY_FLAG_NUMBER,
                                                     nullptr, &status, &size, nullptr))
    status = 0;
  return {static_cast<std::int32_t>(status), contentLength_};
}

}  // namespace norv::downloader
