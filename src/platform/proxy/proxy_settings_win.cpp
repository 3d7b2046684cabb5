/*
 * Finds the proxies Windows would use for a URL and, in a session 0 process, does so as the user
 * of the active session. retrieveProxyConfigurations picks the path: it impersonates, reads the
 * user's settings and converts them or, when impersonation fails, converts the machine-wide
 * configuration under the process's own identity. The queries and the splitting are left to the
 * shared proxy_detail functions, which get this layer's log wording.
 */
#include "platform/proxy/proxy_settings_win.h"

#include "logging/log.h"
#include "platform/service_helpers.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/user_tokens.h"

namespace norv::platform {
namespace {

using proxy_detail::kPlatformWording;
using proxy_detail::take_string;

// Null and INVALID_HANDLE_VALUE both stand for no token, and neither may reach CloseHandle.
bool is_real_token(win::HANDLE token) { return token != nullptr && token != win::INVALID_HANDLE_VALUE; }

// Returns the thread to its own identity when the scope ends, also when it unwinds.
class RevertGuard {
 public:
  explicit RevertGuard(bool active) : active_(active) {}
  ~RevertGuard() {
    if (active_ && !win::RevertToSelf())
      NORV_LOG_WARN("Proxy settings: Failed to revert back to SYSTEM: 0x%08X", win::GetLastError());
  }
  RevertGuard(const RevertGuard&) = delete;
  RevertGuard& operator=(const RevertGuard&) = delete;

 private:
  bool active_;
};

}  // namespace

bool isCurrentProcessNonInteractive() {
  win::DWORD session = 0;
  const win::DWORD process = win::GetCurrentProcessId();
  // A failed lookup answers false, so the process is treated as a desktop one and keeps its own
  // identity.
  if (!win::ProcessIdToSessionId(process, &session)) {
    NORV_LOG_INFO("Failed to get session id. Error: 0x%08X", win::GetLastError());
    return false;
  }
  NORV_LOG_INFO("Retrieved session id %ld for the current process : %ld", static_cast<long>(session),
                static_cast<long>(process));
  return session == 0;
}

IEProxyConfig readDefaultIEProxyConfiguration() {
  win::WINHTTP_PROXY_INFO info{};
  // A successful call is not enough: without a named proxy the result is the same empty
  // configuration as after a failure.
  if (win::WinHttpGetDefaultProxyConfiguration(&info) &&
      info.dwAccessType == win::WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    IEProxyConfig config;
    config.proxy_info.proxy = take_string(info.lpszProxy);
    config.proxy_info.bypass = take_string(info.lpszProxyBypass);
    return config;
  }
  NORV_LOG_ERROR("Proxy Settings: WinHttpGetDefaultProxyConfiguration error: 0x%08X", win::GetLastError());
  // Frees the strings of an answer that is not used; the returned copies are dropped.
  take_string(info.lpszProxy);
  take_string(info.lpszProxyBypass);
  return {};
}

IEProxyConfig readIEProxyConfiguration(bool fall_back) {
  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!win::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    if (fall_back) return readDefaultIEProxyConfiguration();
    return {};
  }
  IEProxyConfig config;
  // Each string of the answer belongs to this function, and take_string both copies and releases
  // it, so it must be called once for each.
  config.auto_detect = user.fAutoDetect == win::TRUE;
  config.auto_config_url = take_string(user.lpszAutoConfigUrl);
  config.proxy_info.proxy = take_string(user.lpszProxy);
  config.proxy_info.bypass = take_string(user.lpszProxyBypass);
  return config;
}

bool queryProxyConfiguration(const WinHInternet& session, win::WINHTTP_AUTOPROXY_OPTIONS& options,
                             const std::string& url, ProxyInfo& out) {
  return proxy_detail::query_proxy(session.handle(), options, url, out, kPlatformWording);
}

ProxyList convertProxyConfigToProxyList(const IEProxyConfig& config, const std::string& url) {
  NORV_LOG_INFO("Converting IE Proxy Config to Proxy List. autodetect_enabled : %d ; autoconfig_url : %s",
                config.auto_detect ? 1 : 0, config.auto_config_url.c_str());
  return proxy_detail::convert_to_list(config, url, kPlatformWording);
}

ProxyList retrieveProxyConfigurations(const std::string& url) {
  const bool service = isCurrentProcessNonInteractive();
  if (service) {
    NORV_LOG_INFO("Proxy Settings: Current process recognized as a service");
    const win::HANDLE token = service_helpers::getUserTokenForActiveSession();
    if (!win::ImpersonateLoggedOnUser(token)) {
      NORV_LOG_ERROR(
          "Proxy Settings: Failed to impersonate user: 0x08X - Trying to read from system registry");
      // This path returns before the guard is built, as the thread has taken no identity that it
      // would have to give back.
      ProxyList list = convertProxyConfigToProxyList(readDefaultIEProxyConfiguration(), url);
      if (is_real_token(token)) win::CloseHandle(token);
      return list;
    }
    win::CloseHandle(token);  // the thread keeps the identity it has taken
  }
  // The script download and evaluation run under the user's identity too.
  const RevertGuard revert(service);
  // The service flag doubles as fall_back: a service that cannot read the user's settings gets the
  // machine-wide proxy, while a desktop process gets an empty configuration.
  const IEProxyConfig config = readIEProxyConfiguration(service);
  return convertProxyConfigToProxyList(config, url);
}

}  // namespace norv::platform
