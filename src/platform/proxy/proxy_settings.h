#pragma once
// Proxy discovery, util layer (norv::util::proxy_settings): the same algorithm as the platform
// layer (proxy_settings_win.h) with its own service test, token source and wording. A process
// whose account is not a user (SYSTEM) reads the settings of the active session's user; when it
// cannot take that identity it answers no proxies at all (there is no fall-back here). Stateless;
// any thread; impersonation changes only the calling thread, until it reverts.

#include <cstdint>
#include <string>

#include "platform/proxy/proxy_query.h"
#include "platform/proxy/proxy_records.h"
#include "win/handles.h"

namespace norv::util::proxy_settings {

using norv::platform::IEProxyConfig;
using norv::platform::ProxyEntry;
using norv::platform::ProxyInfo;
using norv::platform::ProxyList;

// The proxies for `url` (UTF-8), in order; empty means a direct connection.
ProxyList get_system_proxy_for_query(const std::string& url);

// True when the process's account is not a plain user account (the system account).
bool is_non_user_account();

// The first active session's id, 0 when none or on failure.
std::uint32_t get_active_session_id();

// The active session's user token (the caller closes it), or null.
win::HANDLE get_user_token_for_session();

// The calling thread's user's settings; for a non-user account whose read fails, the machine's
// named proxy; else an empty configuration.
IEProxyConfig read_IE_proxy_config();

// "http", "https" or "ftp" for a URL starting so (letter case ignored), else "".
std::string get_url_scheme(const std::string& url);

class WinHInternet : public norv::platform::proxy_detail::InternetSession {
 public:
  WinHInternet() : InternetSession(norv::platform::proxy_detail::kUtilWording) {}
};

bool query_proxy(const WinHInternet& session, win::WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url,
                 ProxyInfo& out);

}  // namespace norv::util::proxy_settings
