/*
 * Runs cprlite::Get against loopback servers and checks both what the caller gets back and what
 * the server saw. Each test has its own temporary system root, and the fixture puts the test CA in
 * its trust store so that HTTPS to server_ succeeds. The cases cover a full exchange, redirects,
 * transport failures, changes to the trust store and the choice of proxy.
 */
#include "standins/cprlite.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "testing/http_server/loopback_server.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"

namespace {

using testing_support::http::Answer;
using testing_support::http::LoopbackServer;
namespace pki = testing_support::pki;

// A loopback port that nothing listens on: bound, then released.
std::string refused_url() {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint then reports.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "https://127.0.0.1:" + std::to_string(port) + "/";
}

class CprliteTest : public testing_support::SystemRootTest {
 protected:
  // Has to come before the first request of a test, since trust is read from the root when Get
  // runs.
  void SetUp() override { pki::SigningFixtures::shared().trust_ca(root_.path()); }
  LoopbackServer server_;
};

TEST_F(CprliteTest, GetsBodyStatusAndHeadersWithItsOwnHeadersAndParameters) {
  server_.set("/geo", Answer{.status = 500, .body = "{\"region\":\"DE\"}", .headers = {{"X-Answer", "42"}}});
  const auto response = cprlite::Get(
      cprlite::Url{server_.https_url("/geo")},
      cprlite::Header{{"content-type", "application/json; charset=utf-8"}, {"user-agent", "norv-geo-cvplus"}},
      cprlite::Parameters{{"q", "a b&c"}, {"flag", ""}}, cprlite::Timeout{5000});
  // A status of 500 is still an answer, so no transport error may be set.
  EXPECT_FALSE(response.error) << response.error.message;
  EXPECT_EQ(response.status_code, 500);
  EXPECT_EQ(response.text, "{\"region\":\"DE\"}");
  // The server sends "X-Answer"; finding it in lower case shows that header lookup ignores case.
  EXPECT_EQ(response.header.at("x-answer"), "42");

  const auto requests = server_.requests_for("/geo");
  ASSERT_EQ(requests.size(), 1u);
  // The space and the '&' in the value are escaped, and the empty "flag" has no '='.
  EXPECT_EQ(requests[0].target, "/geo?q=a%20b%26c&flag");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].header("User-Agent"), "norv-geo-cvplus");
  EXPECT_TRUE(requests[0].tls);
}

TEST_F(CprliteTest, FollowsRedirects) {
  server_.set("/old", Answer{.redirect_to = "/new"});
  server_.set("/new", Answer{.body = "moved here"});
  const auto response = cprlite::Get(cprlite::Url{server_.https_url("/old")});
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.text, "moved here");
  // The response carries the address reached after the redirect, not the one asked for.
  EXPECT_EQ(response.url.text, server_.https_url("/new"));
}

// Each case fails at a different stage: connecting, waiting for an answer, accepting the scheme
// and parsing the URL.
TEST_F(CprliteTest, TransportFailuresHaveStatusZeroAndACprCode) {
  server_.set("/silent", Answer{.silent = true});
  struct Case {
    const char* name;
    std::string url;
    cprlite::ErrorCode code;
  };
  const Case cases[] = {
      {"refused", refused_url(), cprlite::ErrorCode::CONNECTION_FAILURE},
      {"silent", server_.https_url("/silent"), cprlite::ErrorCode::OPERATION_TIMEDOUT},
      {"other scheme", "ftp://127.0.0.1/file", cprlite::ErrorCode::UNSUPPORTED_PROTOCOL},
      {"not a URL", "http://[broken", cprlite::ErrorCode::INVALID_URL_FORMAT},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The 300 ms limit is what ends the silent case. The bound of 5 seconds below is loose enough
    // for a slow machine but still catches a timeout that has no effect.
    const auto response = cprlite::Get(cprlite::Url{c.url}, cprlite::Timeout{300});
    EXPECT_EQ(response.status_code, 0) << c.name;
    EXPECT_EQ(response.error.code, c.code) << c.name << ": " << response.error.message;
    EXPECT_FALSE(response.error.message.empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
}

TEST_F(CprliteTest, TrustComesFromTheRootsStoreAndFollowsItsChanges) {
  server_.set("/", Answer{.body = "ok"});
  // Only the system's certificates remain, and the test CA is not expected among them.
  std::filesystem::remove_all(root_.path() / ".system/trust/root");
  const auto refused = cprlite::Get(cprlite::Url{server_.https_url("/")});
  EXPECT_EQ(refused.status_code, 0);
  EXPECT_EQ(refused.error.code, cprlite::ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR) << refused.error.message;
  // The handshake fails first, so no HTTP request may have reached the server.
  EXPECT_TRUE(server_.requests().empty());

  pki::SigningFixtures::shared().trust_ca(root_.path());
  // The same process has just used this folder while it was gone. Success now shows that the
  // cached bundle is replaced once the folder's contents change.
  EXPECT_EQ(cprlite::Get(cprlite::Url{server_.https_url("/")}).text, "ok");

  // A certificate for another name is refused even from a trusted CA.
  const auto& set = pki::SigningFixtures::shared();
  // Signed by the CA that is trusted by now, so the name is the only thing left to refuse.
  LoopbackServer misnamed(LoopbackServer::Options{
      .certificate = pki::make_certificate(set.ca, {.common_name = "elsewhere.example",
                                                    .usage = pki::Usage::server,
                                                    .names = {"elsewhere.example"}})});
  misnamed.set("/", Answer{.body = "ok"});
  const auto wrong_host = cprlite::Get(cprlite::Url{misnamed.https_url("/")});
  EXPECT_EQ(wrong_host.status_code, 0);
  EXPECT_TRUE(wrong_host.error);
}

TEST_F(CprliteTest, AProxyForTheSchemeIsUsedAndTheEnvironmentIsNot) {
  server_.set("/brand", Answer{.body = "Nova"});
  // The proxy itself speaks plain HTTP; the TLS connection to server_ runs through the tunnel it
  // opens.
  LoopbackServer proxy(LoopbackServer::Options{.https = false});

  const auto through = cprlite::Get(cprlite::Url{server_.https_url("/brand")},
                                    cprlite::Proxies{{"https", proxy.proxy_address()}});
  EXPECT_EQ(through.text, "Nova");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // For an https URL the proxy sees only the request for a tunnel, not the GET inside it.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");

  // A proxy for another scheme does not apply; proxy variables of the environment are ignored.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  // Both spellings are set because libcurl looks at either. Port 1 should refuse connections, so
  // using the variable would make the request fail.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  const auto direct = cprlite::Get(cprlite::Url{server_.https_url("/brand")},
                                   cprlite::Proxies{{"http", proxy.proxy_address()}});
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(direct.text, "Nova");
  // Still the one request from before, so the second fetch went past the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
