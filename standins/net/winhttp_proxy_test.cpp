/*
 * Runs the proxy calls end to end: registry values, or scripts served by a loopback server, go in,
 * and an access type, a proxy string or a last error comes out. The fixture makes the test CA
 * trusted first, because the scripts are mostly fetched over verified https. Script tests go
 * through one helper that opens a session, asks once and closes it again, so what carries over
 * between two queries is the server's and the system root's state. Strings handed out by the calls
 * belong to the test and are copied and freed together.
 */
#include "win/winhttp.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/identity.h"
#include "standins/system_root.h"
#include "testing/http_server/loopback_server.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"
#include "win/registry.h"

namespace {

using testing_support::http::Answer;
using testing_support::http::LoopbackServer;

constexpr const wchar_t* kUserSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kMachineSettings =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";

void set_text(win::HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  // ASSERT_EQ returns from the function on failure, so it can stand only in a function returning
  // void. It ends this helper, not the test that called it.
  ASSERT_EQ(win::RegSetKeyValueW(root, key, name, win::REG_SZ, value.c_str(), standins::reg_sz_bytes(value)),
            0);
}

void set_dword(win::HKEY root, const wchar_t* key, const wchar_t* name, win::DWORD value) {
  ASSERT_EQ(win::RegSetKeyValueW(root, key, name, win::REG_DWORD, &value, sizeof value), 0);
}

// Copies the text and frees the original, so each returned pointer may be passed here once only.
// Null reads as empty and GlobalFree accepts it; a test that must tell null from empty compares
// the pointer itself.
std::wstring take(win::LPWSTR text) {
  std::wstring copy = text ? text : L"";
  EXPECT_EQ(win::GlobalFree(text), nullptr);
  return copy;
}

// Widens byte by byte, which is right for ASCII only; the script URLs used here are ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class WinHttpProxyTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { testing_support::pki::SigningFixtures::shared().trust_ca(root_.path()); }
  // The account is set for the thread, and the next test runs on the same one, so it has to be
  // reset here or "SYSTEM" would leak into later tests.
  void TearDown() override { standins::set_thread_account(std::nullopt); }

  // Rewrites the whole record with one field changed, so the other fields survive. The input
  // stream is a temporary that closes at the end of its statement, before the output stream
  // truncates the same file.
  void set_wpad(const std::string& url) {
    const auto file = standins::root::system_folder() / "machine.json";
    nlohmann::json machine;
    std::ifstream(file) >> machine;
    machine["wpadUrl"] = url;
    std::ofstream(file) << machine.dump();
  }

  // One call's result in plain values. The type and the proxy are filled only on success, and the
  // error only on failure.
  struct Query {
    bool ok = false;
    win::DWORD error = 0;
    win::DWORD type = 0;
    std::wstring proxy;
  };

  Query query(win::DWORD flags, const std::string& script_url, bool auto_logon = false) {
    const win::HINTERNET session =
        win::WinHttpOpen(nullptr, win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    EXPECT_NE(session, nullptr);
    EXPECT_TRUE(win::WinHttpSetTimeouts(session, 10000, 10000, 5000, 5000));
    // The options hold a pointer into this string, so it has to live until the call has returned.
    const std::wstring script = wide(script_url);
    // An empty script URL becomes a null pointer, which is how detection-only queries are made.
    win::WINHTTP_AUTOPROXY_OPTIONS options{flags,
                                           flags & win::WINHTTP_AUTOPROXY_AUTO_DETECT ? 3u : 0u,
                                           script_url.empty() ? nullptr : script.c_str(),
                                           nullptr,
                                           0,
                                           auto_logon ? win::TRUE : win::FALSE};
    win::WINHTTP_PROXY_INFO info{};
    Query result;
    result.ok =
        win::WinHttpGetProxyForUrl(session, L"https://brand.norrvale.example/brand", &options, &info) != 0;
    // Read straight after the failed call, before WinHttpCloseHandle has a chance to change it.
    result.error = result.ok ? 0 : win::GetLastError();
    if (result.ok) {
      result.type = info.dwAccessType;
      result.proxy = take(info.lpszProxy);
      take(info.lpszProxyBypass);
    }
    EXPECT_TRUE(win::WinHttpCloseHandle(session));
    return result;
  }

  LoopbackServer server_;
};

TEST_F(WinHttpProxyTest, TheUsersSettingsComeFromTheirHive) {
  set_dword(win::HKEY_CURRENT_USER, kUserSettings, L"AutoDetect", 1);
  set_text(win::HKEY_CURRENT_USER, kUserSettings, L"AutoConfigURL", L"https://wpad.example/proxy.pac");
  set_text(win::HKEY_CURRENT_USER, kUserSettings, L"ProxyServer", L"a:1;b:2");
  set_text(win::HKEY_CURRENT_USER, kUserSettings, L"ProxyOverride", L"<local>");

  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ASSERT_TRUE(win::WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_TRUE(config.fAutoDetect);
  EXPECT_EQ(take(config.lpszAutoConfigUrl), L"https://wpad.example/proxy.pac");
  EXPECT_EQ(take(config.lpszProxy), L"");  // ProxyEnable is off
  EXPECT_EQ(take(config.lpszProxyBypass), L"");

  // The stored server and bypass texts have not changed since the first call; the switch alone
  // makes them appear.
  set_dword(win::HKEY_CURRENT_USER, kUserSettings, L"ProxyEnable", 1);
  ASSERT_TRUE(win::WinHttpGetIEProxyConfigForCurrentUser(&config));
  // Taken only to free it; its text was checked above.
  take(config.lpszAutoConfigUrl);
  EXPECT_EQ(take(config.lpszProxy), L"a:1;b:2");
  EXPECT_EQ(take(config.lpszProxyBypass), L"<local>");

  // Another user has no settings; SYSTEM has no Internet settings at all.
  standins::set_thread_account("bob");
  // A user without any values is not an error: the call succeeds with detection off and null
  // strings, so there is nothing to free.
  ASSERT_TRUE(win::WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_FALSE(config.fAutoDetect);
  EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
  EXPECT_EQ(config.lpszProxy, nullptr);
  // For this account the call fails on the account check, before the registry is read.
  standins::set_thread_account("SYSTEM");
  EXPECT_FALSE(win::WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(WinHttpProxyTest, TheMachineSettingIsNamedOrNone) {
  win::WINHTTP_PROXY_INFO info{};
  // With no values stored the call still succeeds and reports no proxy.
  ASSERT_TRUE(win::WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, win::WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.lpszProxy, nullptr);

  // 3 is the stored number that the call compares with WINHTTP_ACCESS_TYPE_NAMED_PROXY.
  set_dword(win::HKEY_LOCAL_MACHINE, kMachineSettings, L"AccessType", 3);
  set_text(win::HKEY_LOCAL_MACHINE, kMachineSettings, L"Proxy", L"machine:8080");
  set_text(win::HKEY_LOCAL_MACHINE, kMachineSettings, L"Bypass", L"*.local");
  ASSERT_TRUE(win::WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, win::WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(take(info.lpszProxy), L"machine:8080");
  EXPECT_EQ(take(info.lpszProxyBypass), L"*.local");
}

TEST_F(WinHttpProxyTest, ScriptsAnswerDirectOrAProxyList) {
  server_.set("/direct.pac", Answer{.body = "function FindProxyForURL(url, host) { return \"DIRECT\"; }"});
  server_.set("/two.pac",
              Answer{.body = "function FindProxyForURL(url, host) { return \"PROXY a:1; PROXY b:2\"; }"});
  // The answer depends on a call to pick, so the evaluator finds no decision in it and the query
  // reports a bad script rather than a failed download.
  server_.set("/bad.pac", Answer{.body = "function FindProxyForURL(url, host) { return pick(host); }"});

  const auto direct = query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/direct.pac"));
  EXPECT_TRUE(direct.ok);
  EXPECT_EQ(direct.type, win::WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(direct.proxy, L"");

  // Two PROXY entries come back as one list joined by a semicolon, without the keyword.
  const auto two = query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/two.pac"));
  EXPECT_TRUE(two.ok);
  EXPECT_EQ(two.type, win::WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(two.proxy, L"a:1;b:2");

  EXPECT_EQ(query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/bad.pac")).error,
            win::ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  // The server was given no answer for this path, so the download fails before there is a script
  // to evaluate.
  EXPECT_EQ(query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/missing.pac")).error,
            win::ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  // The scheme check refuses this URL before a fetch is tried.
  EXPECT_EQ(query(win::WINHTTP_AUTOPROXY_CONFIG_URL, "file:///etc/passwd").error,
            win::ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
}

TEST_F(WinHttpProxyTest, AChallengeIsALogOnFailureUnlessAutomaticLogOnIsAllowed) {
  server_.set("/auth.pac", Answer{.body = "function FindProxyForURL(u, h) { return \"PROXY p:3128\"; }",
                                  .challenge_once = 407});
  // Without automatic log-on a single 407 is final.
  EXPECT_EQ(query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/auth.pac")).error,
            win::ERROR_WINHTTP_LOGIN_FAILURE);
  const auto retried = query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/auth.pac"), true);
  EXPECT_TRUE(retried.ok);
  EXPECT_EQ(retried.proxy, L"p:3128");
  EXPECT_EQ(server_.requests_for("/auth.pac").size(), 2u);

  // This path answers 401 each time, so the one permitted repeat is challenged as well and the
  // failure stands.
  server_.set("/always.pac", Answer{.status = 401});
  EXPECT_EQ(query(win::WINHTTP_AUTOPROXY_CONFIG_URL, server_.https_url("/always.pac"), true).error,
            win::ERROR_WINHTTP_LOGIN_FAILURE);
}

TEST_F(WinHttpProxyTest, AutomaticDetectionFetchesTheMachinesWpadScript) {
  // No script URL is recorded yet, so the call's starting error comes through unchanged.
  EXPECT_EQ(query(win::WINHTTP_AUTOPROXY_AUTO_DETECT, "").error, win::ERROR_WINHTTP_AUTODETECTION_FAILED);
  server_.set("/wpad.dat", Answer{.body = "function FindProxyForURL(u, h) { return 'PROXY wpad:8080'; }"});
  // Plain http is accepted for a script as well as https. The query above has already run, so this
  // also shows that a changed record is seen by the next call.
  set_wpad(server_.http_url("/wpad.dat"));
  const auto detected = query(win::WINHTTP_AUTOPROXY_AUTO_DETECT, "");
  EXPECT_TRUE(detected.ok);
  EXPECT_EQ(detected.proxy, L"wpad:8080");
}

TEST_F(WinHttpProxyTest, HandlesAndArgumentsAreChecked) {
  win::WINHTTP_AUTOPROXY_OPTIONS options{
      win::WINHTTP_AUTOPROXY_AUTO_DETECT, 3, nullptr, nullptr, 0, win::FALSE};
  win::WINHTTP_PROXY_INFO info{};
  // The address of a local variable, which was never handed out as a handle.
  auto* bogus = reinterpret_cast<win::HINTERNET>(&options);
  EXPECT_FALSE(win::WinHttpGetProxyForUrl(bogus, L"https://x/", &options, &info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(win::WinHttpCloseHandle(bogus));
  EXPECT_FALSE(win::WinHttpSetTimeouts(bogus, 1, 1, 1, 1));

  const win::HINTERNET session =
      win::WinHttpOpen(L"agent", win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  // The arguments and the session are good here, so the scheme of the target URL is what fails.
  EXPECT_FALSE(win::WinHttpGetProxyForUrl(session, L"ftp://x/", &options, &info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  // The missing script URL is caught by the argument check, ahead of any lookup or fetch.
  options.dwFlags = win::WINHTTP_AUTOPROXY_CONFIG_URL;  // without a script URL
  EXPECT_FALSE(win::WinHttpGetProxyForUrl(session, L"https://x/", &options, &info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(win::WinHttpSetTimeouts(session, -2, 0, 0, 0));
  EXPECT_TRUE(win::WinHttpCloseHandle(session));
  // The first close ended the handle, so a second one is reported as a failure.
  EXPECT_FALSE(win::WinHttpCloseHandle(session));
  // A named proxy needs a proxy name, so no session is created.
  EXPECT_EQ(win::WinHttpOpen(nullptr, win::WINHTTP_ACCESS_TYPE_NAMED_PROXY, nullptr, nullptr, 0), nullptr);
}

}  // namespace
