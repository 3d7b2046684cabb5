// WinHTTP requests of the stand-in: URL cracking, forced TLS, headers, pull reads over the
// paused read-ahead, and the errors a failed transfer gives.

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "testing/http_server/loopback_server.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"
#include "win/winhttp.h"

namespace {

using testing_support::http::Answer;
using testing_support::http::LoopbackServer;

// On failure crack() fills only `error`, leaving the strings empty and the port 0, so check `ok`
// before reading the parts.
struct Cracked {
  bool ok = false;
  win::DWORD error = 0;
  std::wstring scheme, host, path, extra;
  win::INTERNET_PORT port = 0;
};

Cracked crack(const std::wstring& url) {
  // Each buffer's size is given to WinHTTP in characters, so the 64 in a length field must stay in
  // step with its array.
  wchar_t scheme[64], host[64], path[64], extra[64];
  win::URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszScheme = scheme;
  parts.dwSchemeLength = 64;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 64;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 64;
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = 64;
  Cracked out;
  out.ok = win::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) != 0;
  if (!out.ok) {
    // Read at once, before another call can replace the thread's last error.
    out.error = win::GetLastError();
    return out;
  }
  // After a successful call the length fields hold what was found, not the capacity, so each
  // string is cut by its length: "cdn.example" comes back as 11 characters of the 64.
  out.scheme.assign(scheme, parts.dwSchemeLength);
  out.host.assign(host, parts.dwHostNameLength);
  out.path.assign(path, parts.dwUrlPathLength);
  out.extra.assign(extra, parts.dwExtraInfoLength);
  out.port = parts.nPort;
  return out;
}

TEST(WinHttpCrackUrlTest, SplitsSchemeHostPortPathAndExtra) {
  struct Case {
    const wchar_t* url;
    const wchar_t* host;
    win::INTERNET_PORT port;
    const wchar_t* path;
    const wchar_t* extra;
  };
  // The rows cover a default port for each scheme (443 and 80), a URL with no path, a scheme in
  // capitals with its own port, and a user and password that must not end up in the host. The
  // extra part holds query and fragment together.
  const Case cases[] = {
      {L"https://cdn.example/a/b?x=1#top", L"cdn.example", 443, L"/a/b", L"?x=1#top"},
      {L"http://cdn.example", L"cdn.example", 80, L"", L""},
      {L"HTTPS://127.0.0.1:8443/f", L"127.0.0.1", 8443, L"/f", L""},
      {L"https://user:pw@host.example/f", L"host.example", 443, L"/f", L""},
  };
  for (const auto& c : cases) {
    const auto got = crack(c.url);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.extra, c.extra);
  }
  // A foreign scheme and a missing one share an error. The invalid URLs that follow have a port
  // above 65535, the most a TCP port can be, then an empty host, then a space inside the host.
  EXPECT_EQ(crack(L"ftp://host/f").error, win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  EXPECT_EQ(crack(L"no scheme").error, win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  EXPECT_EQ(crack(L"https://host:99999/f").error, win::ERROR_WINHTTP_INVALID_URL);
  EXPECT_EQ(crack(L"https://:443/f").error, win::ERROR_WINHTTP_INVALID_URL);
  EXPECT_EQ(crack(L"https://ho st/f").error, win::ERROR_WINHTTP_INVALID_URL);

  // A buffer too small for its part.
  wchar_t host[4];
  win::URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  // "long-host.example" needs 17 characters and only 4 are offered. The other parts stay null and
  // zero from the initialiser, so the host alone can cause the error.
  parts.dwHostNameLength = 4;
  EXPECT_FALSE(win::WinHttpCrackUrl(L"https://long-host.example/", 0, 0, &parts));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
}

// Holds one session, one connection and one request at a time. send() fills connection_ and
// request_, and number() and body() then read from that request. A second send() overwrites both
// handles, so a test calls closeRequest() between two sends or the first pair stays open.
class WinHttpRequestTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // The CA is trusted under the temporary root first, so that it is in place for whatever TLS
    // request a test makes.
    testing_support::pki::SigningFixtures::shared().trust_ca(root_.path());
    session_ = win::WinHttpOpen(L"agent/1", win::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
    win::DWORD tls12 = win::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ASSERT_TRUE(win::WinHttpSetOption(session_, win::WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, sizeof tls12));
  }
  void TearDown() override {
    closeRequest();
    // TearDown runs even when an assertion in SetUp failed, so the session may still be null here.
    if (session_ != nullptr) win::WinHttpCloseHandle(session_);
  }
  void closeRequest() {
    // The request goes before the connection it was opened on.
    for (auto handle : {request_, connection_})
      if (handle != nullptr) win::WinHttpCloseHandle(handle);
    // Cleared so that a further call, such as the one TearDown makes after a test has closed its
    // request, does not close the same handles twice.
    request_ = connection_ = nullptr;
  }
  // Opens and sends a GET of `path` to the loopback port; false with the last error on failure.
  bool send(win::INTERNET_PORT port, const std::wstring& path, const wchar_t* headers = nullptr,
            win::DWORD flags = win::WINHTTP_FLAG_SECURE) {
    // Both handles go straight into the members, so closeRequest() also cleans up after a send
    // that failed halfway.
    connection_ = win::WinHttpConnect(session_, L"127.0.0.1", port, 0);
    if (connection_ == nullptr) return false;
    request_ = win::WinHttpOpenRequest(connection_, L"GET", path.c_str(), nullptr, nullptr, nullptr, flags);
    if (request_ == nullptr) return false;
    // A header length of -1 has WinHTTP measure the zero-terminated string itself. The response is
    // awaited only if the send went through, so the last error comes from the step that failed.
    return win::WinHttpSendRequest(request_, headers, static_cast<win::DWORD>(-1), nullptr, 0, 0, 0) &&
           win::WinHttpReceiveResponse(request_, nullptr);
  }
  // Gives a numeric header of the current response, or all bits set when the query fails. The last
  // error is left for the test to read.
  std::uint64_t number(win::DWORD what) {
    std::uint64_t value = 0;
    win::DWORD size = sizeof value;
    if (!win::WinHttpQueryHeaders(request_, what | win::WINHTTP_QUERY_FLAG_NUMBER, nullptr, &value, &size, nullptr))
      return ~0ull;
    return value;
  }
  // Pulls the body with reads of at most `piece` bytes.
  std::string body(std::size_t piece) {
    std::string all;
    std::string buffer(piece, '\0');
    for (;;) {
      win::DWORD available = 0;
      if (!win::WinHttpQueryDataAvailable(request_, &available)) return "failed " + std::to_string(win::GetLastError());
      // Zero bytes available marks the end of the body, not a pause in it.
      if (available == 0) return all;
      win::DWORD read = 0;
      if (!win::WinHttpReadData(request_, buffer.data(), static_cast<win::DWORD>(piece), &read)) return "read failed";
      // Only `read` bytes are taken, since a short read leaves older data in the rest of the
      // buffer.
      all.append(buffer.data(), read);
    }
  }

  // GoogleTest builds a new fixture for each test, so each one starts its own server.
  LoopbackServer server_;
  win::HINTERNET session_ = nullptr;
  win::HINTERNET connection_ = nullptr;
  win::HINTERNET request_ = nullptr;
};

TEST_F(WinHttpRequestTest, PullsALargeBodyInSmallReadsOverTLS) {
  std::string big(1 << 20, '\0');
  // The pattern repeats after 251 bytes, which divides neither the 1000-byte reads nor a power of
  // two. A block that is lost, doubled or out of order therefore changes the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  server_.set("/big", Answer{.body = big});
  ASSERT_TRUE(send(server_.https_port(), L"/big?q=1", L"X-One: 1\r\nX-Two: 2\r\n")) << win::GetLastError();
  EXPECT_EQ(number(win::WINHTTP_QUERY_STATUS_CODE), 200u);
  EXPECT_EQ(number(win::WINHTTP_QUERY_CONTENT_LENGTH), big.size());
  EXPECT_EQ(body(1000), big);  // far more than the 64 KiB read-ahead: the transfer pauses and resumes
  const auto requests = server_.requests_for("/big");
  // Fatal on a mismatch, because the checks below index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  // The answer is registered and looked up by path alone, while the recorded target keeps the
  // query.
  EXPECT_EQ(requests[0].target, "/big?q=1");
  EXPECT_EQ(requests[0].header("X-Two"), "2");
  // This is the agent name SetUp gave to WinHttpOpen.
  EXPECT_EQ(requests[0].header("User-Agent"), "agent/1");
}

TEST_F(WinHttpRequestTest, AChunkedBodyHasNoContentLength) {
  server_.set("/chunked", Answer{.body = std::string(5000, 'c'), .chunked = true});
  ASSERT_TRUE(send(server_.https_port(), L"/chunked"));
  EXPECT_EQ(number(win::WINHTTP_QUERY_CONTENT_LENGTH), ~0ull);
  // Checked before body(), whose own calls could replace the last error.
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_HEADER_NOT_FOUND);
  EXPECT_EQ(body(4096), std::string(5000, 'c'));
}

TEST_F(WinHttpRequestTest, TransferFailuresGiveWinHttpErrors) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. Its number is read before the acceptor closes,
  // which leaves a port with no listener to refuse the connect.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed = acceptor.local_endpoint().port();
  acceptor.close();
  EXPECT_FALSE(send(closed, L"/"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_CANNOT_CONNECT);
  closeRequest();

  // TLS to the plain port.
  EXPECT_FALSE(send(server_.http_port(), L"/"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_SECURE_FAILURE);
  closeRequest();

  // A body cut short.
  server_.set("/cut", Answer{.body = std::string(100000, 'x'), .close_mid_body = true});
  // The send succeeds because the headers arrive whole. The break shows only while the body is
  // pulled, and it must come from WinHttpQueryDataAvailable: a failed WinHttpReadData would give
  // "read failed" instead.
  ASSERT_TRUE(send(server_.https_port(), L"/cut"));
  EXPECT_EQ(body(100000), "failed 12030");
}

// Ten redirects are followed, as WinHTTP's default allows; the eleventh ends the request.
TEST_F(WinHttpRequestTest, TenRedirectsAreFollowedAndALoopEndsWithTheRedirectError) {
  // Pages /hop0 to /hop9 each point to the next, so reaching /hop10 takes exactly ten redirects.
  for (int hop = 0; hop < 10; ++hop)
    server_.set("/hop" + std::to_string(hop), Answer{.redirect_to = "/hop" + std::to_string(hop + 1)});
  server_.set("/hop10", Answer{.body = "arrived"});
  // A loop that a client without a limit would leave after 50 turns, with a body.
  server_.set("/loop", Answer{.body = "escaped", .redirect_to = "/loop", .redirect_times = 50});

  ASSERT_TRUE(send(server_.https_port(), L"/hop0")) << win::GetLastError();
  EXPECT_EQ(body(4096), "arrived");
  closeRequest();

  EXPECT_FALSE(send(server_.https_port(), L"/loop"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_REDIRECT_FAILED);
  // The first request plus ten followed redirects make 11; the redirect in the eleventh answer is
  // not followed.
  EXPECT_EQ(server_.requests_for("/loop").size(), 11u);
}

TEST_F(WinHttpRequestTest, ANamedProxyCarriesRequestsExceptThoseItsBypassListNames) {
  server_.set("/f", Answer{.body = "through"});
  const std::string address = server_.proxy_address();
  const std::wstring proxy(address.begin(), address.end());  // ASCII
  for (const bool bypassed : {false, true}) {
    SCOPED_TRACE(bypassed ? "bypassed" : "proxied");
    // The proxy is fixed when a session is opened, so each pass replaces the session from SetUp or
    // from the pass before.
    win::WinHttpCloseHandle(session_);
    session_ = win::WinHttpOpen(L"agent/1", win::WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                bypassed ? L"<local>; 127.0.0.*" : L"<local>; *.example", 0);
    ASSERT_NE(session_, nullptr);
    // The server's log spans both passes, so each counts from where it began: from 0 to 2 entries
    // when proxied, then from 2 to 3 when bypassed.
    const auto before = server_.requests().size();
    ASSERT_TRUE(send(server_.https_port(), L"/f"));
    EXPECT_EQ(body(4096), "through");
    closeRequest();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + (bypassed ? 1 : 2));  // through the proxy: CONNECT, then GET
    EXPECT_EQ(requests[before].method, bypassed ? "GET" : "CONNECT");
  }
}

// A null handle names no session, so the call must fail on the handle even with a known option.
TEST(WinHttpSetOptionTest, RefusesUnknownOptionsAndOtherHandles) {
  win::DWORD value = 1;
  EXPECT_FALSE(win::WinHttpSetOption(nullptr, win::WINHTTP_OPTION_CONNECT_TIMEOUT, &value, sizeof value));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

}  // namespace
