#pragma once
// Inside the WinHTTP stand-in: the answer of a proxy script, found without running it.
//
// FindProxyForURL must hold exactly one `return` of one string literal ('...' or "..."), the
// statement ending there. The literal is a ";"-separated list of "DIRECT" and "PROXY host:port"
// entries (keywords in any case, blanks around entries ignored). The scan is linear and reads
// nothing but the script text.

#include <optional>
#include <string>
#include <string_view>

namespace win::winhttp {

struct ProxyDecision {
  bool direct = true;   // no PROXY entry
  std::string proxies;  // the PROXY entries' host:port, joined by ";"
};

// The decision, or nullopt for a script that does not have this shape.
std::optional<ProxyDecision> evaluate_proxy_script(std::string_view script);

}  // namespace win::winhttp
