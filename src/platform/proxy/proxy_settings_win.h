#pragma once
// Proxy discovery, platform layer (norv::platform): the proxies Windows would use for a URL.
//
// The user's Internet settings decide: an automatic-configuration script, automatic detection,
// else the fixed proxy text. A process in session 0 (a service, which has no settings of its
// own) takes the identity of the user logged on at the console for the reading and the script
// work, and falls back to the machine-wide WinHTTP proxy when it cannot. Nothing is kept between
// calls; failures are logged and end in a smaller answer, never an exception. Any thread may
// call these functions; impersonation changes only the calling thread, until it reverts.

#include <string>

#include "platform/proxy/proxy_query.h"
#include "platform/proxy/proxy_records.h"

namespace norv::platform {

// The proxies for `url` (UTF-8), in order; empty means a direct connection.
ProxyList retrieveProxyConfigurations(const std::string& url);

// True when the running process is in session 0.
bool isCurrentProcessNonInteractive();

// The calling thread's user's settings; when they cannot be read and `fall_back` is set, the
// machine-wide configuration, else an empty one.
IEProxyConfig readIEProxyConfiguration(bool fall_back);

// The machine-wide WinHTTP named proxy as a configuration; empty (with an error line) when
// there is none.
IEProxyConfig readDefaultIEProxyConfiguration();

ProxyList convertProxyConfigToProxyList(const IEProxyConfig& config, const std::string& url);

// One WinHTTP session for proxy queries (time-outs 10 s, 10 s, 5 s, 5 s); null when it could not
// be opened.
class WinHInternet : public proxy_detail::InternetSession {
 public:
  WinHInternet() : InternetSession(proxy_detail::kPlatformWording) {}
};

// WinHttpGetProxyForUrl once, and once more with automatic log-on after a log-on failure. True
// when a decision was found; `out` then holds a named proxy, or stays empty for a direct one.
bool queryProxyConfiguration(const WinHInternet& session, win::WINHTTP_AUTOPROXY_OPTIONS& options,
                             const std::string& url, ProxyInfo& out);

}  // namespace norv::platform
