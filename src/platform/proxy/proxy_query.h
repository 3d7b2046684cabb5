#pragma once
// Inside proxy discovery: the WinHTTP work both layers share. Each layer passes its own log
// wording; the algorithm is one. Stateless; any thread.

#include <string>

#include "platform/proxy/proxy_records.h"
#include "win/winhttp.h"

namespace norv::platform::proxy_detail {

// A layer's log texts (printf formats taking the last error where they show one).
struct Wording {
  const char* open_error;      // WinHttpOpen failed
  const char* timeouts_error;  // WinHttpSetTimeouts failed
  const char* query_error;     // WinHttpGetProxyForUrl failed
  const char* no_proxy;        // an answer of another access type
};

extern const Wording kPlatformWording;
extern const Wording kUtilWording;

// A WinHTTP session for proxy queries only: no proxy of its own, resolve and connect 10 s,
// send and receive 5 s. The handle is null when WinHttpOpen failed.
class InternetSession {
 public:
  explicit InternetSession(const Wording& wording);
  ~InternetSession();
  InternetSession(const InternetSession&) = delete;
  InternetSession& operator=(const InternetSession&) = delete;

  win::HINTERNET handle() const { return handle_; }

 private:
  win::HINTERNET handle_ = nullptr;
};

// One query of WinHttpGetProxyForUrl, retried once with automatic log-on after a log-on failure.
// True when a decision was found: `out` is untouched for "no proxy", set for a named proxy.
bool query_proxy(win::HINTERNET session, win::WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url,
                 ProxyInfo& out, const Wording& wording);

// The configuration's proxy text, or what its script or automatic detection answers for `url`,
// split into entries. Opens a session only when a script or detection is asked for.
ProxyList convert_to_list(const IEProxyConfig& config, const std::string& url, const Wording& wording);

// The entries of a proxy text: every piece before a ";" (an empty one too), and the last piece
// when it is not empty.
ProxyList split_proxy_text(const std::string& text);

// UTF-8 copies of a WinHTTP string (null gives ""), which is then released with GlobalFree.
std::string take_string(wchar_t* text);

}  // namespace norv::platform::proxy_detail
