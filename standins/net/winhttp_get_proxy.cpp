// WinHttpGetProxyForUrl: a proxy script's answer for one URL.

#include <string>

#include "proxy_script.h"
#include "script_fetch.h"
#include "standins/machine_record.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/winhttp.h"
#include "winhttp_session.h"

namespace win {
namespace {

bool web_url(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return url.find("://") != std::string::npos && (scheme == "http" || scheme == "https");
}

// The script URL of automatic detection: "wpadUrl" of the machine description.
std::string detected_script_url() {
  // A "wpadUrl" that is missing or not a string gives an empty result, which the caller takes as
  // nothing detected.
  const auto machine = standins::read_machine_record();
  const auto it = machine.find("wpadUrl");
  return it != machine.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Outcome {
  DWORD error = 0;
  winhttp::ProxyDecision decision;
};

// Runs check, download and evaluation in that order and stops at the first failure, so the error
// tells which stage failed. The decision means something only when error is 0.
Outcome from_script(const winhttp::Session& session, const std::string& script_url, bool auto_logon) {
  if (!web_url(script_url)) return {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, {}};
  const auto fetched = winhttp::fetch_script(session, script_url, auto_logon);
  if (fetched.error != 0) return {fetched.error, {}};
  const auto decision = winhttp::evaluate_proxy_script(fetched.script);
  if (!decision) return {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, {}};
  return {0, *decision};
}

}  // namespace

BOOL WinHttpGetProxyForUrl(HINTERNET handle, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) {
  if (url == nullptr || options == nullptr || info == nullptr ||
      !(options->dwFlags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)) ||
      ((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) && options->lpszAutoConfigUrl == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const winhttp::Session* session = winhttp::find_session(handle);
  if (session == nullptr) return FALSE;
  const auto target = standins::utf::to_utf8(url);
  if (!target || !web_url(*target)) {
    SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  const bool auto_logon = options->fAutoLogonIfChallenged != FALSE;

  // This starting error is what a detection-only call reports when no script URL was detected.
  Outcome outcome{ERROR_WINHTTP_AUTODETECTION_FAILED, {}};
  if (options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) {
    const std::string detected = detected_script_url();
    if (!detected.empty()) outcome = from_script(*session, detected, auto_logon);
  }
  // The configured script is the fallback: it runs when detection failed or was not asked for, and
  // its outcome, error included, replaces the earlier one.
  if (outcome.error != 0 && (options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL)) {
    const auto script_url = standins::utf::to_utf8(options->lpszAutoConfigUrl);
    outcome = script_url ? from_script(*session, *script_url, auto_logon)
                         : Outcome{ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, {}};
  }
  // Failures leave before *info is written, so the caller's structure is then untouched.
  if (outcome.error != 0) {
    SetLastError(outcome.error);
    return FALSE;
  }
  *info = {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  if (!outcome.decision.direct) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    // The string is handed over to the caller, who releases it with GlobalFree.
    info->lpszProxy = winhttp::global_string(standins::utf::to_wide(outcome.decision.proxies).value_or(L""));
  }
  return TRUE;
}

}  // namespace win
