/*
 * Downloads a proxy script over HTTP or HTTPS and reports it as a body or a WinHTTP error.
 * fetch_script runs fetch_once, which makes one direct transfer under the session's time limits,
 * and may repeat it after an authentication challenge. Each attempt has its own curl handle and
 * result.
 */
#include "script_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "standins/net/ca.h"

namespace win::winhttp {
namespace {

constexpr std::size_t kMaxScriptBytes = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  // A script over 1048576 bytes makes the transfer fail; it is not cut short.
  if (body->size() + bytes > kMaxScriptBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

struct Attempt {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

Attempt fetch_once(const Session& session, const std::string& url) {
  standins::net::ensure_curl_initialized();
  Attempt attempt;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    attempt.code = CURLE_FAILED_INIT;
    return attempt;
  }
  CURL* handle = curl.get();
  // An alias, so each failure below lands in the returned attempt.
  CURLcode& code = attempt.code;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &attempt.body);
  // Resolving and connecting share the connect limit; a transfer that stalls for the send or
  // receive time fails; the sum bounds the whole fetch.
  const long connect = session.resolve_timeout + session.connect_timeout;
  // With resolve 1000, connect 2000, send 3000 and receive 4000 ms, this limit is 3000 ms, the
  // stall limit 4 s and the total 10000 ms.
  if (session.connect_timeout > 0) set(CURLOPT_CONNECTTIMEOUT_MS, connect);
  // The larger time wins, as one setting covers both directions. curl counts it in whole seconds,
  // so it is rounded up: 1500 ms becomes 2 s, and 1 ms does not become 0.
  const int stall = std::max(session.send_timeout, session.receive_timeout);
  if (stall > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>((stall + 999) / 1000));
  }
  // If one of these times is not positive, no total limit is set.
  if (session.connect_timeout > 0 && session.send_timeout > 0 && session.receive_timeout > 0)
    set(CURLOPT_TIMEOUT_MS, connect + session.send_timeout + session.receive_timeout);
  if (code == CURLE_OK) code = standins::net::apply_ca(handle);
  if (code == CURLE_OK) code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &attempt.status);
  return attempt;
}

bool challenged(const Attempt& attempt) {
  return attempt.code == CURLE_OK && (attempt.status == 401 || attempt.status == 407);
}

}  // namespace

ScriptFetch fetch_script(const Session& session, const std::string& url, bool auto_logon) {
  Attempt attempt = fetch_once(session, url);
  // At most one repeat; its result replaces the first, and a second challenge becomes the login
  // failure below.
  if (challenged(attempt) && auto_logon) attempt = fetch_once(session, url);
  if (challenged(attempt)) return {ERROR_WINHTTP_LOGIN_FAILURE, {}};
  // Only 200 counts as a script, so the body of an error page is dropped.
  if (attempt.code != CURLE_OK || attempt.status != 200) return {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, {}};
  return {0, std::move(attempt.body)};
}

}  // namespace win::winhttp
