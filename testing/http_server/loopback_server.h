#pragma once
// A loopback HTTP and HTTPS server for tests and the demo: 127.0.0.1 only, ports chosen by the
// kernel, answers scripted per path, a log of every request.
//
// It runs on its own I/O thread from construction until stop() or destruction. HTTPS uses the
// test server certificate (testing/pki: "localhost" and 127.0.0.1 under the test CA), so a client
// trusts it once the CA is in the system root's trust store (SigningFixtures::trust_ca).
//
// Per path (the request target without its query) an Answer gives the status, body and headers,
// and the misbehaviour a test wants: a delay, no answer at all, a close in the middle of the
// body, chunked transfer without a length, a redirect, a slow drip, or a 401/407 challenge on
// the first request only. Paths without an answer get 404; folders can be served under a
// prefix. A byte range ("Range: bytes=N-" or "bytes=N-M") of a 200 answer gives 206.
//
// The plain listener is also a forward proxy: "CONNECT host:port" to a loopback address opens a
// tunnel (logged as a request with method CONNECT), and an absolute-form "GET http://..." is
// served locally and logged with `proxied` set, so a test can see that a client used its proxy.
//
// Every answer closes its connection. All public functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/pki/test_pki.h"

namespace testing_support::http {

namespace detail {
struct ServerState;
}

struct Request {
  std::string method;
  std::string target;  // as sent: origin form, absolute form or host:port for CONNECT
  std::string path;    // without query ("" for CONNECT)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  bool tls = false;
  bool proxied = false;  // absolute-form request through the proxy function

  // The first header of that name (ASCII case ignored), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // before the status line
  bool silent = false;                 // read the request, then never answer
  bool close_mid_body = false;         // announce the whole length, send half, close
  bool chunked = false;                // Transfer-Encoding: chunked, no Content-Length
  std::string redirect_to{};           // 302 with this Location (status and body ignored)
  int drip_bytes_per_second = 0;       // send the body this slowly (0: at once)
  int challenge_once = 0;              // 401 or 407: the first request of the path gets it
};

class LoopbackServer {
 public:
  struct Options {
    bool http = true;
    bool https = true;
    // Certificate and key of the HTTPS listener; empty means the shared test server certificate.
    pki::Credential certificate{};
    // Stop by itself after this long without a connection or request (0: never).
    std::chrono::milliseconds idle_stop{0};
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  // "http://127.0.0.1:<port><path>", "https://127.0.0.1:<port><path>".
  std::string http_url(const std::string& path = "/") const;
  std::string https_url(const std::string& path = "/") const;
  // "127.0.0.1:<plain port>", the address to configure as a proxy.
  std::string proxy_address() const;

  void set(const std::string& path, Answer answer);
  // Files of `folder` answer GET `prefix` + their relative path; ".." never leaves the folder.
  void serve_folder(const std::string& prefix, const std::filesystem::path& folder);

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(const std::string& path) const;
  // Waits until at least `count` requests are logged; false when `limit` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Closes the listeners and every connection and ends the I/O thread. Idempotent.
  void stop();
  // Whether the server has stopped (after stop() or an idle stop).
  bool stopped() const;
  // Blocks until the server has stopped.
  void wait_stopped() const;

 private:
  std::unique_ptr<detail::ServerState> state_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
};

}  // namespace testing_support::http
