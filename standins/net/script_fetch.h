#pragma once
// Inside the WinHTTP stand-in: fetching a proxy script with a session's time-outs.

#include <string>

#include "winhttp_session.h"

namespace win::winhttp {

struct ScriptFetch {
  DWORD error = 0;  // 0, ERROR_WINHTTP_LOGIN_FAILURE or ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
  std::string script;
};

// GET `url` (http or https) directly, TLS verified, bounded by the session's time-outs. A 401 or
// 407 answer is a log-on failure; with `auto_logon` the fetch is repeated once (standing in for
// the log-on exchange) before it counts as one. Other statuses than 200, transport failures and
// scripts over 1 MiB cannot be downloaded.
ScriptFetch fetch_script(const Session& session, const std::string& url, bool auto_logon);

}  // namespace win::winhttp
