/*
 * Runs current_brand() against a local HTTPS server and checks both the text returned and the
 * requests that arrived. The fixture makes the test root trust the server's authority and points
 * the brand setting at the server through an environment variable; individual tests then change
 * the answer, the trust, the address or the proxy. Counting requests tells a refusal before
 * sending from a refused answer.
 */
#include "config/application/brand.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "config/application/application_constants.h"
#include "standins/utf.h"
#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "win/registry.h"

namespace norv::configuration::application {
namespace {

using testing_support::http::Answer;
using testing_support::http::LoopbackServer;
namespace pki = testing_support::pki;

class BrandTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    pki::SigningFixtures::shared().trust_ca(root_.path());
    point_at(server_.https_url("/brand"));
  }
  // The environment belongs to the whole process, so a later test would otherwise inherit this
  // server's address.
  void TearDown() override { unsetenv("NORV_BRAND_SERVICE_URL"); }

  // The last argument, 1, overwrites an existing value, which lets a test move the address after
  // SetUp has set it.
  static void point_at(const std::string& url) { setenv("NORV_BRAND_SERVICE_URL", url.c_str(), 1); }

  // Declared before the server, so it is built first and destroyed last.
  testing_support::LogCapture log_;
  LoopbackServer server_;
};

TEST_F(BrandTest, OnlyAPlainShortNameIsTakenFromTheService) {
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  };
  // The first three are accepted as they are. The 64 and 65 character rows fix the length limit
  // from both sides, and the last two carry a valid body so that only the status can cause the
  // default.
  const Case cases[] = {
      {"a brand", Answer{.body = "Nova"}, "Nova"},
      {"letters, digits and the allowed signs", Answer{.body = "Nova 2.0-beta_1+x"}, "Nova 2.0-beta_1+x"},
      {"64 characters", Answer{.body = std::string(64, 'n')}, std::string(64, 'n')},
      {"empty body", Answer{.body = ""}, default_brand},
      {"trailing line break", Answer{.body = "Nova\n"}, default_brand},
      {"dot", Answer{.body = "."}, default_brand},
      {"dot dot", Answer{.body = ".."}, default_brand},
      {"65 characters", Answer{.body = std::string(65, 'n')}, default_brand},
      {"a path", Answer{.body = "a/b"}, default_brand},
      {"a backslash", Answer{.body = "a\\b"}, default_brand},
      {"not ASCII", Answer{.body = "N\xc3\xb6va"}, default_brand},
      {"404", Answer{.status = 404, .body = "Nova"}, default_brand},
      {"500", Answer{.status = 500, .body = "Nova"}, default_brand},
  };
  for (const auto& c : cases) {
    server_.set("/brand", c.answer);
    EXPECT_EQ(current_brand(), c.expected) << c.name;
  }
  EXPECT_EQ(server_.requests_for("/brand").size(), std::size(cases));  // one request per call, no cache
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "No proxy settings for " + server_.https_url("/brand") + " request.\n"));
}

TEST_F(BrandTest, NoAnswerAnUntrustedServerOrAPlainAddressGiveTheDefault) {
  // Nothing listens on a port that was just released.
  asio::io_context io;
  // Port 0 lets the system choose a free port; its number is read before the acceptor closes.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  point_at("https://127.0.0.1:" + std::to_string(port) + "/brand");
  EXPECT_EQ(current_brand(), default_brand);

  server_.set("/brand", Answer{.body = "Nova"});
  // Takes away the trust SetUp installed. The server would still answer "Nova", so the default can
  // only come from the failed certificate check.
  std::filesystem::remove_all(root_.path() / ".system/trust/root");
  point_at(server_.https_url("/brand"));
  EXPECT_EQ(current_brand(), default_brand);
  EXPECT_TRUE(server_.requests().empty());  // the handshake failed before any request

  // The same server answers over plain HTTP, so the empty request list shows that the address was
  // refused before anything was sent.
  point_at(server_.http_url("/brand"));
  EXPECT_EQ(current_brand(), default_brand);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BrandTest, ASilentServerCostsFiveSecondsAtMost) {
  server_.set("/brand", Answer{.silent = true});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(current_brand(), default_brand);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the call waited for its 5000 ms timeout instead of failing at once,
  // with 100 ms allowed for timer differences; the upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

TEST_F(BrandTest, TheRequestGoesThroughTheUsersProxy) {
  // The proxy itself speaks plain HTTP; the TLS session to the brand server runs inside its
  // tunnel.
  LoopbackServer proxy(LoopbackServer::Options{.https = false});
  const std::wstring address = standins::utf::to_wide(proxy.proxy_address()).value();
  const wchar_t* settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const win::DWORD enabled = 1;
  ASSERT_EQ(
      win::RegSetKeyValueW(win::HKEY_CURRENT_USER, settings, L"ProxyEnable", win::REG_DWORD, &enabled, 4), 0);
  // The size is counted in bytes, not characters, as the registry call expects.
  ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_CURRENT_USER, settings, L"ProxyServer", win::REG_SZ,
                                 address.c_str(), standins::reg_sz_bytes(address)),
            0);
  server_.set("/brand", Answer{.body = "Nova"});

  EXPECT_EQ(current_brand(), "Nova");
  const auto through = proxy.requests();
  // Has to stop the test on failure, because the next lines read through[0].
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].method, "CONNECT");
  // A tunnel request names only host and port, so the path "/brand" does not appear here.
  EXPECT_EQ(through[0].target, "127.0.0.1:" + std::to_string(server_.https_port()));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Proxy settings was detected - " + proxy.proxy_address() +
                                                     " (URL - " + server_.https_url("/brand") + ")\n"));
}

}  // namespace
}  // namespace norv::configuration::application
