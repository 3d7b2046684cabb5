/*
 * Checks both proxy discovery layers against scripts served by a loopback server and against
 * settings written to the registry. The fixture tests either build a configuration or query by
 * hand, or call configure_user_and_machine and let the layers read the result; they then compare
 * addresses, log lines and request counts. NORV_IDENTITY sets the identity of the process and
 * set_thread_account that of the thread, and TearDown resets both. The scheme test at the end
 * needs none of this and runs without the fixture.
 */
#include "platform/proxy/proxy_settings.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "platform/proxy/proxy_settings_win.h"
#include "standins/identity.h"
#include "standins/utf.h"
#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "win/registry.h"

namespace norv::platform {
namespace {

using norv::platform::testing::patch_machine_record;
using testing_support::http::Answer;
using testing_support::http::LoopbackServer;
namespace util_proxy = norv::util::proxy_settings;

constexpr const wchar_t* kUserSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kMachineSettings =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";
constexpr const char* kTarget = "https://brand.norrvale.example/brand";

// Besides collecting the addresses, this checks that each entry has kind 1 and no credentials, so
// comparisons made through it cover those fields too.
std::vector<std::string> addresses(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    EXPECT_EQ(entry.kind, 1);
    EXPECT_TRUE(entry.username.empty() && entry.password.empty());
    out.push_back(entry.address);
  }
  return out;
}

class ProxyDiscoveryTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { testing_support::pki::SigningFixtures::shared().trust_ca(root_.path()); }
  // The environment variable and the thread's account outlive the fixture object, so without this
  // a later test could start as SYSTEM or alice.
  void TearDown() override {
    unsetenv("NORV_IDENTITY");
    standins::set_thread_account(std::nullopt);
  }

  static void set_text(win::HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(
        win::RegSetKeyValueW(root, key, name, win::REG_SZ, value.c_str(), standins::reg_sz_bytes(value)), 0);
  }
  static void set_dword(win::HKEY root, const wchar_t* key, const wchar_t* name, win::DWORD value) {
    ASSERT_EQ(win::RegSetKeyValueW(root, key, name, win::REG_DWORD, &value, sizeof value), 0);
  }
  // alice's fixed proxy and the machine's named proxy.
  static void configure_user_and_machine() {
    // HKEY_CURRENT_USER follows the account, so the thread becomes alice for these two writes and
    // is reset before the machine's values are written.
    standins::set_thread_account("alice");
    set_dword(win::HKEY_CURRENT_USER, kUserSettings, L"ProxyEnable", 1);
    set_text(win::HKEY_CURRENT_USER, kUserSettings, L"ProxyServer", L"alice-proxy:3128");
    standins::set_thread_account(std::nullopt);
    set_dword(win::HKEY_LOCAL_MACHINE, kMachineSettings, L"AccessType", 3);
    set_text(win::HKEY_LOCAL_MACHINE, kMachineSettings, L"Proxy", L"machine:8080;backup:8080");
  }

  std::string script(const std::string& answer) {
    return "function FindProxyForURL(url, host) {\n  return \"" + answer + "\";\n}\n";
  }

  testing_support::LogCapture log_;
  LoopbackServer server_;
};

// Script and detection are both off, so the fixed text alone decides. In "a:1;;b:2" the second ";"
// directly follows the first and yields the empty middle entry, while a trailing ";" adds nothing.
TEST_F(ProxyDiscoveryTest, TheFixedTextIsSplitAtEverySeparator) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a:1;b:2", {"a:1", "b:2"}},
      {"a:1;", {"a:1"}},
      {";a:1", {"", "a:1"}},
      {"a:1;;b:2", {"a:1", "", "b:2"}},
      {"http=a:1;https=b:2", {"http=a:1", "https=b:2"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    IEProxyConfig config;
    config.proxy_info.proxy = c.text;
    EXPECT_EQ(addresses(convertProxyConfigToProxyList(config, kTarget)), c.expected) << c.text;
  }
  EXPECT_TRUE(
      log_.contains(spdlog::level::info,
                    "Converting IE Proxy Config to Proxy List. autodetect_enabled : 0 ; autoconfig_url : "));
}

TEST_F(ProxyDiscoveryTest, AScriptAnswerReplacesTheFixedText) {
  server_.set("/direct.pac", Answer{.body = script("DIRECT")});
  server_.set("/two.pac", Answer{.body = script("PROXY a:1; PROXY b:2")});
  IEProxyConfig config;
  config.proxy_info.proxy = "fixed:1";

  config.auto_config_url = server_.https_url("/direct.pac");
  // DIRECT is a decision, so the list is empty and "fixed:1" does not come back; an undecided
  // query would have kept it.
  EXPECT_TRUE(convertProxyConfigToProxyList(config, kTarget).empty());
  config.auto_config_url = server_.https_url("/two.pac");
  EXPECT_EQ(addresses(convertProxyConfigToProxyList(config, kTarget)),
            (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(ProxyDiscoveryTest, ALogOnFailureIsRetriedExactlyOnceWithAutomaticLogOn) {
  // The first fetch is challenged with 407 and the next one is served, so success takes two
  // requests.
  server_.set("/auth.pac", Answer{.body = script("PROXY p:1"), .challenge_once = 407});
  WinHInternet session;
  ASSERT_NE(session.handle(), nullptr);
  const std::wstring url = standins::utf::to_wide(server_.https_url("/auth.pac")).value();
  win::WINHTTP_AUTOPROXY_OPTIONS options{
      win::WINHTTP_AUTOPROXY_CONFIG_URL, 0, url.c_str(), nullptr, 0, win::FALSE};
  ProxyInfo out;
  EXPECT_TRUE(queryProxyConfiguration(session, options, kTarget, out));
  EXPECT_EQ(out.proxy, "p:1");
  EXPECT_TRUE(options.fAutoLogonIfChallenged);
  EXPECT_EQ(server_.requests_for("/auth.pac").size(), 2u);

  // A server that always challenges fails after that one retry, with the query's error line.
  server_.set("/always.pac", Answer{.status = 407});
  const std::wstring always = standins::utf::to_wide(server_.https_url("/always.pac")).value();
  // The options still carry the log-on flag from the retry above. query_proxy clears it, so the
  // first try here is again made without log-on.
  options.lpszAutoConfigUrl = always.c_str();
  ProxyInfo none;
  EXPECT_FALSE(queryProxyConfiguration(session, options, kTarget, none));
  EXPECT_EQ(server_.requests_for("/always.pac").size(),
            3u);  // the first try, then one with log-on (two fetches)
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Proxy Settings: WinHttpGetProxyForUrl error: 0x00002EEF"));
}

TEST_F(ProxyDiscoveryTest, AFailingScriptFallsToDetectionThenToTheFixedText) {
  IEProxyConfig config;
  config.auto_config_url = server_.https_url("/missing.pac");
  config.auto_detect = true;
  config.proxy_info.proxy = "fixed:1";
  EXPECT_EQ(addresses(convertProxyConfigToProxyList(config, kTarget)), (std::vector<std::string>{"fixed:1"}));
  // Two error lines, one from the script query and one from the detection after it, show that both
  // were tried before the fixed text was used.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Proxy Settings: WinHttpGetProxyForUrl error: 0x00002F87"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Proxy Settings: WinHttpGetProxyForUrl error: 0x00002F94"));

  server_.set("/wpad.dat", Answer{.body = script("PROXY detected:8080")});
  // The script is still missing, so the new answer comes from detection, which outranks the fixed
  // text.
  patch_machine_record({{"wpadUrl", server_.http_url("/wpad.dat")}});
  EXPECT_EQ(addresses(convertProxyConfigToProxyList(config, kTarget)),
            (std::vector<std::string>{"detected:8080"}));
}

TEST_F(ProxyDiscoveryTest, ADesktopProcessReadsItsOwnUsersSettings) {
  configure_user_and_machine();
  // No identity is set, so the process counts as a desktop one and both layers read alice's
  // settings without impersonating.
  EXPECT_FALSE(isCurrentProcessNonInteractive());
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::info, "Retrieved session id 1 for the current process : "));
  EXPECT_EQ(addresses(retrieveProxyConfigurations(kTarget)), (std::vector<std::string>{"alice-proxy:3128"}));
  EXPECT_EQ(addresses(util_proxy::get_system_proxy_for_query(kTarget)),
            (std::vector<std::string>{"alice-proxy:3128"}));
  EXPECT_FALSE(log_.contains(spdlog::level::info, "Proxy Settings: Current process recognized as a service"));
}

TEST_F(ProxyDiscoveryTest, AServiceReadsTheConsoleUsersSettingsAndReturnsToItself) {
  configure_user_and_machine();
  // One variable has to satisfy two different tests: the platform layer looks for session 0, the
  // util layer for an account that is not a user.
  setenv("NORV_IDENTITY", "SYSTEM", 1);
  EXPECT_TRUE(isCurrentProcessNonInteractive());
  EXPECT_TRUE(util_proxy::is_non_user_account());

  EXPECT_EQ(addresses(retrieveProxyConfigurations(kTarget)), (std::vector<std::string>{"alice-proxy:3128"}));
  // Shows that the guard reverted: the lookup ran as alice, and without RevertToSelf she would
  // still be the effective account.
  EXPECT_EQ(standins::effective_account().name, "SYSTEM");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Proxy Settings: Current process recognized as a service"));

  EXPECT_EQ(addresses(util_proxy::get_system_proxy_for_query(kTarget)),
            (std::vector<std::string>{"alice-proxy:3128"}));
  EXPECT_EQ(standins::effective_account().name, "SYSTEM");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Current process recognized as a service.\n"));
}

TEST_F(ProxyDiscoveryTest, AServiceWithNobodyAtTheConsole) {
  configure_user_and_machine();
  setenv("NORV_IDENTITY", "SYSTEM", 1);
  // The only session is disconnected, so there is no active user to impersonate and both layers
  // take their failure path.
  patch_machine_record({{"sessions", nlohmann::json::parse(R"([{"id":0,"state":"disconnected"}])")}});

  // The platform layer falls back to the machine's proxy, the util layer to none.
  EXPECT_EQ(addresses(retrieveProxyConfigurations(kTarget)),
            (std::vector<std::string>{"machine:8080", "backup:8080"}));
  EXPECT_TRUE(log_.contains(
      spdlog::level::err,
      "Proxy Settings: Failed to impersonate user: 0x08X - Trying to read from system registry"));
  // The machine's proxy is still configured at this point; the util layer returns before it reads
  // any configuration.
  EXPECT_TRUE(util_proxy::get_system_proxy_for_query(kTarget).empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to impersonate user: 0x08X\n"));
  EXPECT_EQ(standins::effective_account().name, "SYSTEM");

  // Without a machine proxy either, the platform layer logs the missing default too.
  ASSERT_EQ(win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, kMachineSettings), 0);
  EXPECT_TRUE(retrieveProxyConfigurations(kTarget).empty());
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err,
                                   "Proxy Settings: WinHttpGetDefaultProxyConfiguration error: "));
}

TEST_F(ProxyDiscoveryTest, ReadingTheSettingsWithAndWithoutFallBack) {
  configure_user_and_machine();
  standins::set_thread_account("SYSTEM");  // no Internet settings of its own
  // The user read fails for this account, so fall_back alone decides between an empty
  // configuration and the machine's.
  EXPECT_EQ(readIEProxyConfiguration(false).proxy_info.proxy, "");
  EXPECT_EQ(readIEProxyConfiguration(true).proxy_info.proxy, "machine:8080;backup:8080");
  // This reader has no such parameter and falls back because the thread's account is not a user.
  EXPECT_EQ(util_proxy::read_IE_proxy_config().proxy_info.proxy, "machine:8080;backup:8080");
  standins::set_thread_account("alice");
  const auto alice = readIEProxyConfiguration(true);
  // Her own settings can be read, so setting fall_back does not bring in the machine's proxy.
  EXPECT_EQ(alice.proxy_info.proxy, "alice-proxy:3128");
  EXPECT_FALSE(alice.auto_detect);
}

TEST(ProxyUrlScheme, NamesOnlyWebAndFtpSchemes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a/b", "https"}, {"HTTPS://A/B", "https"}, {"Http://a", "http"},
      {"ftp://a", "ftp"},       {"file:///etc/x", ""},    {"", ""},
      {"httpx://a", ""},        {"mailto:x", ""},
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(util_proxy::get_url_scheme(url), scheme) << url;
}

}  // namespace
}  // namespace norv::platform
