#pragma once
// Inside the WinHTTP stand-in: whether a request goes past the session's proxy, straight to its
// server.
//
// A bypass list holds entries separated by ';' or white space. "<local>" matches a host name
// without a dot. Any other entry is a glob ("*" any run, "?" one character, letters in either
// case) with an optional "http://" or "https://" in front, which then must be the request's
// scheme; it is matched against the host, or against "host:port" when it names a port.

#include <string_view>

namespace win::winhttp {

bool bypasses_proxy(std::wstring_view bypass_list, std::string_view host, unsigned port, bool secure);

}  // namespace win::winhttp
