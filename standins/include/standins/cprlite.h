#pragma once
// cprlite: a small HTTP client with the surface of the cpr library (not packaged in Debian),
// over libcurl, holding what the brand lookup and the region services call:
//
//   cprlite::Response r = cprlite::Get(cprlite::Url{url}, cprlite::Header{{"user-agent", "x"}},
//                                      cprlite::Timeout{5000}, cprlite::Proxies{{"https", "host:port"}},
//                                      cprlite::Parameters{{"key", "value"}});
//
// Options come in any order, each at most once. The answer carries the status code (0 when no
// HTTP answer arrived), the body, the response headers and a transport error named as cpr names
// them. The time-out covers the whole transfer (0: none). Redirects are followed, up to 50.
// Only http and https are spoken. A proxy applies when the map names the URL's scheme; the
// process environment's proxy variables are never read. TLS is always verified against the
// system root's trusted roots (standins/net/ca.h). A body larger than 16 MiB ends the transfer
// with NETWORK_RECEIVE_ERROR. Every call is independent; any thread may call Get.

#include <strings.h>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cprlite {

struct CaseInsensitiveCompare {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct Url {
  std::string text;
  Url() = default;
  Url(std::string url) : text(std::move(url)) {}
  Url(const char* url) : text(url) {}
};

// Request or response headers; names compare without regard to ASCII case.
using Header = std::map<std::string, std::string, CaseInsensitiveCompare>;

struct Timeout {
  std::chrono::milliseconds ms{0};
  Timeout(std::chrono::milliseconds duration) : ms(duration) {}
  Timeout(std::int32_t milliseconds) : ms(milliseconds) {}
};

// Proxy addresses ("host:port" or a URL) keyed by the scheme of the request URL.
struct Proxies {
  std::map<std::string, std::string> hosts;
  Proxies() = default;
  Proxies(std::initializer_list<std::pair<const std::string, std::string>> entries) : hosts(entries) {}
  Proxies(std::map<std::string, std::string> entries) : hosts(std::move(entries)) {}
};

struct Parameter {
  std::string key;
  std::string value;
};

// Query parameters, percent-encoded and appended to the URL in order.
struct Parameters {
  std::vector<Parameter> items;
  Parameters() = default;
  Parameters(std::initializer_list<Parameter> entries) : items(entries) {}
};

enum class ErrorCode {
  OK = 0,
  CONNECTION_FAILURE,
  EMPTY_RESPONSE,
  HOST_RESOLUTION_FAILURE,
  INTERNAL_ERROR,
  INVALID_URL_FORMAT,
  NETWORK_RECEIVE_ERROR,
  NETWORK_SEND_FAILURE,
  OPERATION_TIMEDOUT,
  PROXY_RESOLUTION_FAILURE,
  SSL_CONNECT_ERROR,
  SSL_LOCAL_CERTIFICATE_ERROR,
  SSL_REMOTE_CERTIFICATE_ERROR,
  SSL_CACERT_ERROR,
  GENERIC_SSL_ERROR,
  UNSUPPORTED_PROTOCOL,
  REQUEST_CANCELLED,
  TOO_MANY_REDIRECTS,
  UNKNOWN_ERROR = 1000,
};

struct Error {
  ErrorCode code = ErrorCode::OK;
  std::string message;
  explicit operator bool() const { return code != ErrorCode::OK; }
};

struct Response {
  long status_code = 0;
  std::string text;
  Header header;
  Url url;             // the last URL, after redirects
  double elapsed = 0;  // seconds
  Error error;
};

// One request's settings; Get() sends it.
class Session {
 public:
  void SetOption(Url url) { url_ = std::move(url); }
  void SetOption(Header header) { header_ = std::move(header); }
  void SetOption(Timeout timeout) { timeout_ = timeout; }
  void SetOption(Proxies proxies) { proxies_ = std::move(proxies); }
  void SetOption(Parameters parameters) { parameters_ = std::move(parameters); }

  Response Get();

 private:
  Url url_;
  Header header_;
  Timeout timeout_{0};
  Proxies proxies_;
  Parameters parameters_;
};

template <typename... Options>
Response Get(Options&&... options) {
  Session session;
  (session.SetOption(std::forward<Options>(options)), ...);
  return session.Get();
}

}  // namespace cprlite
