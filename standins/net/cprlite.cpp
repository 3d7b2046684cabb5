/*
 * Performs one blocking HTTP GET through libcurl and turns the outcome into a Response.
 * Session::Get builds the URL with its query, the header list and the proxy choice, sets the
 * options, applies the trust settings and runs the transfer. Meanwhile on_body and on_header fill
 * a Transfer on Get's stack, whose contents are moved into the Response at the end. A failed
 * transfer is reported as an error code from error_of plus a message, while an HTTP status such as
 * 500 counts as a completed transfer.
 */
#include "standins/cprlite.h"

#include <curl/curl.h>

#include <memory>

#include "standins/net/ca.h"

namespace cprlite {
namespace {

// 16 * 1048576 = 16777216 bytes. The error message in Get spells this limit out, so the two change
// together.
constexpr std::size_t kMaxBodyBytes = 16u << 20;
constexpr long kMaxRedirects = 50;

struct Transfer {
  std::string body;
  Header headers;
  // Tells an oversized body from other write errors, which reach Get under the same curl code.
  bool body_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit; one of exactly 16777216
  // bytes still passes.
  if (transfer->body.size() + bytes > kMaxBodyBytes) {
    transfer->body_too_large = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Header lines of the last response: each new status line (a redirect, a proxy's CONNECT
// answer) starts the collection afresh.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->headers.clear();
    return bytes;
  }
  const std::size_t colon = line.find(':');
  // Skips the empty line that closes the headers and lines without a name. The full byte count is
  // returned even so, because any other count makes libcurl abort the transfer.
  if (colon == std::string::npos || colon == 0) return bytes;
  std::size_t value = colon + 1;
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
  // For "X-Answer: 42" the colon is at 8 and the value starts at 10. A name that comes again
  // overwrites the earlier value.
  transfer->headers[line.substr(0, colon)] = line.substr(value);
  return bytes;
}

ErrorCode error_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ErrorCode::OK;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorCode::UNSUPPORTED_PROTOCOL;
    case CURLE_URL_MALFORMAT:
      return ErrorCode::INVALID_URL_FORMAT;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorCode::PROXY_RESOLUTION_FAILURE;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorCode::HOST_RESOLUTION_FAILURE;
    case CURLE_COULDNT_CONNECT:
      return ErrorCode::CONNECTION_FAILURE;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::OPERATION_TIMEDOUT;
    case CURLE_SSL_CONNECT_ERROR:
      return ErrorCode::SSL_CONNECT_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR;
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorCode::SSL_CACERT_ERROR;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return ErrorCode::SSL_LOCAL_CERTIFICATE_ERROR;
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return ErrorCode::GENERIC_SSL_ERROR;
    case CURLE_GOT_NOTHING:
      return ErrorCode::EMPTY_RESPONSE;
    case CURLE_SEND_ERROR:
      return ErrorCode::NETWORK_SEND_FAILURE;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    // This is also how a body over the limit ends, since on_body then refuses the data.
    case CURLE_WRITE_ERROR:
      return ErrorCode::NETWORK_RECEIVE_ERROR;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorCode::REQUEST_CANCELLED;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorCode::TOO_MANY_REDIRECTS;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return ErrorCode::INTERNAL_ERROR;
    default:
      return ErrorCode::UNKNOWN_ERROR;
  }
}

std::string scheme_of(const std::string& url) {
  const std::size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The escaped text belongs to libcurl, so it is copied and then released with curl_free. A failed
// escape yields an empty string.
std::string escape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace

Response Session::Get() {
  standins::net::ensure_curl_initialized();
  Response response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.error = {ErrorCode::INTERNAL_ERROR, "curl_easy_init failed"};
    return response;
  }
  CURL* handle = curl.get();

  std::string url = url_.text;
  if (!parameters_.items.empty()) {
    // Keys and values are escaped one by one, so that a '&' inside a value cannot split it. A
    // parameter with an empty value is sent as its bare key, without '='.
    std::string query;
    for (const auto& [key, value] : parameters_.items) {
      if (!query.empty()) query += '&';
      query += escape(handle, key);
      // Appended in two steps: g++ 12 at -O3 reports a false overlap for "=" + a temporary.
      if (!value.empty()) {
        query += '=';
        query += escape(handle, value);
      }
    }
    // A URL that already has a query is extended: "/geo?x=1" with q=a becomes "/geo?x=1&q=a".
    url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  }

  // libcurl keeps only the pointer to this list, so it has to stay alive until the transfer is
  // over.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : header_) {
    // "Name:" with an empty value would remove a header; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the head of the list, usually the same pointer as before. Without
    // release, reset would free nodes that are still in use.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  std::string proxy;
  // Without an entry for the scheme the proxy stays empty, which means a direct connection.
  if (const auto it = proxies_.hosts.find(scheme_of(url)); it != proxies_.hosts.end()) proxy = it->second;

  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  // After the first failing option the later ones are skipped and code keeps that first error. The
  // value's type is passed on unchanged to a variadic function, so numeric options need long
  // values such as 1L.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.ms.count()));
  set(CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl from reading proxy variables
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  if (code == CURLE_OK) code = standins::net::apply_ca(handle);
  if (code == CURLE_OK) code = curl_easy_perform(handle);

  response.error.code = error_of(code);
  if (code != CURLE_OK) {
    // The size limit comes first because libcurl would only speak of a failed write. Next comes
    // the detailed text in the error buffer, then the general text for the code.
    response.error.message = transfer.body_too_large ? "response body larger than 16 MiB"
                             : error_text[0]         ? error_text
                                                     : curl_easy_strerror(code);
  }
  // Read after failures too: the status stays 0 if no response came, but a transfer that breaks
  // off within the body can have both a status and an error.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status_code);
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.url = effective;
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &response.elapsed);
  response.text = std::move(transfer.body);
  response.header = std::move(transfer.headers);
  return response;
}

}  // namespace cprlite
