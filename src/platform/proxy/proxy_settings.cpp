/*
 * Answers which proxies the Windows settings give for a URL, also when the process runs under an
 * account that is not a user. get_system_proxy_for_query tests the account and, for a non-user
 * one, takes on the identity of the active session's user before any settings are read. The
 * settings are then read and evaluated under that identity, and a guard gives the thread its own
 * back at the end. This order matters, because the account test and the settings both follow the
 * thread's current identity.
 */
#include "platform/proxy/proxy_settings.h"

#include <vector>

#include "logging/log.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/security_identity.h"
#include "win/sessions.h"
#include "win/user_tokens.h"

namespace norv::util::proxy_settings {
namespace {

using norv::platform::proxy_detail::kUtilWording;
using norv::platform::proxy_detail::take_string;

// Ends the impersonation on each way out of the scope when active. Copying is deleted because a
// copy would revert a second time.
class RevertGuard {
 public:
  explicit RevertGuard(bool active) : active_(active) {}
  ~RevertGuard() {
    if (active_ && !win::RevertToSelf())
      NORV_LOG_WARN("Proxy settings: failed to revert back to SYSTEM: 0x%08X\n", win::GetLastError());
  }
  RevertGuard(const RevertGuard&) = delete;
  RevertGuard& operator=(const RevertGuard&) = delete;

 private:
  bool active_;
};

}  // namespace

// A failed call answers false, so the account then counts as a user and no impersonation is tried.
bool is_non_user_account() {
  wchar_t name[257] = {};
  win::DWORD name_size = 256;
  if (!win::GetUserNameW(name, &name_size)) return false;
  win::DWORD sid_size = 0;
  win::DWORD domain_size = 0;
  win::SID_NAME_USE use = win::SidTypeUser;
  // This call is expected to fail: with null buffers it only reports the sizes needed. Success or
  // another error ends the test.
  if (win::LookupAccountNameW(nullptr, name, nullptr, &sid_size, nullptr, &domain_size, &use) ||
      win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER)
    return false;
  std::vector<unsigned char> sid(sid_size);
  std::vector<wchar_t> domain(domain_size);
  if (!win::LookupAccountNameW(nullptr, name, sid.data(), &sid_size, domain.data(), &domain_size, &use))
    return false;
  return use != win::SidTypeUser;
}

std::uint32_t get_active_session_id() {
  win::WTS_SESSION_INFOW* sessions = nullptr;
  win::DWORD count = 0;
  if (!win::WTSEnumerateSessionsW(win::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    NORV_LOG_ERROR("WTSEnumerateSessions failed: error=0x%08X\n", win::GetLastError());
    return 0;
  }
  NORV_LOG_INFO("Active sessions count = %u\n", count);
  // Stays 0 when no session is active, which callers cannot tell from a failed enumeration.
  std::uint32_t active = 0;
  for (win::DWORD i = 0; i < count; ++i) {
    if (sessions[i].State == win::WTSActive) {
      active = sessions[i].SessionId;
      break;
    }
  }
  NORV_LOG_INFO("Active sessions id = %u\n", active);
  win::WTSFreeMemory(sessions);
  return active;
}

win::HANDLE get_user_token_for_session() {
  const std::uint32_t session = get_active_session_id();
  NORV_LOG_INFO("Getting user token for the session: %u\n", session);
  win::HANDLE token = nullptr;
  if (!win::WTSQueryUserToken(session, &token)) {
    NORV_LOG_WARN("Failed to obtain user token for the session: 0x%08X\n", win::GetLastError());
    return nullptr;
  }
  return token;
}

IEProxyConfig read_IE_proxy_config() {
  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!win::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    // Judges the thread's identity at this moment. Under impersonation that is the session's user,
    // so the machine's proxy is reached only while the thread's own account is not a user.
    if (!is_non_user_account()) return {};
    win::WINHTTP_PROXY_INFO machine{};
    if (win::WinHttpGetDefaultProxyConfiguration(&machine) &&
        machine.dwAccessType == win::WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      IEProxyConfig config;
      config.proxy_info.proxy = take_string(machine.lpszProxy);
      config.proxy_info.bypass = take_string(machine.lpszProxyBypass);
      return config;
    }
    NORV_LOG_ERROR("WinHttpGetIEProxyConfigForCurrentUser error: 0x%08X\n", win::GetLastError());
    // Called for the release alone; the zeroed struct leaves null pointers, which take_string
    // accepts, where nothing was filled in.
    take_string(machine.lpszProxy);
    take_string(machine.lpszProxyBypass);
    return {};
  }
  IEProxyConfig config;
  config.auto_detect = user.fAutoDetect == win::TRUE;
  config.auto_config_url = take_string(user.lpszAutoConfigUrl);
  config.proxy_info.proxy = take_string(user.lpszProxy);
  config.proxy_info.bypass = take_string(user.lpszProxyBypass);
  return config;
}

bool query_proxy(const WinHInternet& session, win::WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url,
                 ProxyInfo& out) {
  return norv::platform::proxy_detail::query_proxy(session.handle(), options, url, out, kUtilWording);
}

ProxyList get_system_proxy_for_query(const std::string& url) {
  const bool service = is_non_user_account();
  if (service) {
    NORV_LOG_INFO("Current process recognized as a service.\n");
    const win::HANDLE token = get_user_token_for_session();
    const bool impersonated = win::ImpersonateLoggedOnUser(token) != win::FALSE;
    if (!impersonated) NORV_LOG_ERROR("Failed to impersonate user: 0x08X\n");
    // The thread keeps the identity it took, so the token can be closed at once, and it is closed
    // after a failure too.
    if (token != nullptr) win::CloseHandle(token);
    if (!impersonated) return {};
  }
  // Built only once impersonation has succeeded, and destroyed after convert_to_list has returned,
  // so the script queries also run as the user.
  const RevertGuard revert(service);
  const IEProxyConfig config = read_IE_proxy_config();
  return norv::platform::proxy_detail::convert_to_list(config, url, kUtilWording);
}

std::string get_url_scheme(const std::string& url) {
  if (url.empty()) return {};
  std::string lower = url;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.rfind("http:", 0) == 0) return "http";
  if (lower.rfind("https:", 0) == 0) return "https";
  if (lower.rfind("ftp:", 0) == 0) return "ftp";
  return {};
}

}  // namespace norv::util::proxy_settings
