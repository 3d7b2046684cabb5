#pragma once
// The records of proxy discovery, shared by its platform and util layers. Plain values (UTF-8
// text); copy them freely between threads.

#include <string>
#include <vector>

namespace norv::platform {

// The system's proxy list as one text ("host:port" or "scheme=host:port" entries separated by
// ";") and its bypass list, which is carried along but not used.
struct ProxyInfo {
  std::string proxy;
  std::string bypass;
};

// The proxy configuration read from Windows.
struct IEProxyConfig {
  std::string auto_config_url;  // empty when there is no automatic-configuration script
  bool auto_detect = false;
  ProxyInfo proxy_info;
};

// One proxy to use, in the order of the proxy text. Callers read the address only.
struct ProxyEntry {
  std::string address;
  std::string username;  // always empty
  std::string password;  // always empty
  int kind = 1;
};

// Empty means a direct connection.
using ProxyList = std::vector<ProxyEntry>;

}  // namespace norv::platform
