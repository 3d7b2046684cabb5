/*
 * Works out the proxies for one URL through WinHTTP and returns them as a list. convert_to_list
 * drives the work: it opens an InternetSession, lets query_proxy try the script first and
 * automatic detection second, and passes the resulting text to split_proxy_text. A query that
 * reaches a decision replaces the configured text, even when the decision is no proxy; otherwise
 * the configured text stands. Strings allocated by WinHTTP go through take_string, which copies
 * and frees them.
 */
#include "platform/proxy/proxy_query.h"

#include "logging/log.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace norv::platform::proxy_detail {

const Wording kPlatformWording = {
    "Proxy Settings: WinHttpOpen error: 0x%08X",
    "Proxy Settings: WinHttpSetTimeouts error: 0x%08X",
    "Proxy Settings: WinHttpGetProxyForUrl error: 0x%08X",
    "Proxy Settings: Could not detect proxy",
};

const Wording kUtilWording = {
    "WinHttpOpen error: 0x%08X\n",
    "WinHttpSetTimeouts error: 0x%08X\n",
    "WinHttpGetProxyForUrl error: 0x%08X\n",
    "Could not detect proxy\n",
};

InternetSession::InternetSession(const Wording& wording) {
  handle_ = win::WinHttpOpen(nullptr, win::WINHTTP_ACCESS_TYPE_NO_PROXY, win::WINHTTP_NO_PROXY_NAME,
                             win::WINHTTP_NO_PROXY_BYPASS, 0);
  if (handle_ == nullptr) {
    NORV_LOG_ERROR(wording.open_error, win::GetLastError());
    return;
  }
  if (!win::WinHttpSetTimeouts(handle_, 10000, 10000, 5000, 5000))
    NORV_LOG_ERROR(wording.timeouts_error, win::GetLastError());
}

InternetSession::~InternetSession() {
  if (handle_ != nullptr) win::WinHttpCloseHandle(handle_);
}

// Text that cannot be converted gives an empty string but is freed all the same, so the caller's
// pointer must not be read afterwards.
std::string take_string(wchar_t* text) {
  if (text == nullptr) return {};
  std::string copy = standins::utf::to_utf8(text).value_or(std::string());
  win::GlobalFree(text);
  return copy;
}

bool query_proxy(win::HINTERNET session, win::WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url,
                 ProxyInfo& out, const Wording& wording) {
  // A retry leaves this flag set in the caller's options, so it is cleared here to make the first
  // try go out without automatic log-on.
  options.fAutoLogonIfChallenged = win::FALSE;
  const std::wstring wide_url = standins::utf::to_wide(url).value_or(std::wstring());
  win::WINHTTP_PROXY_INFO answer{};
  bool found = win::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &answer) != win::FALSE;
  if (!found && win::GetLastError() == win::ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = win::TRUE;
    answer = {};
    found = win::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &answer) != win::FALSE;
  }
  if (!found) {
    NORV_LOG_ERROR(wording.query_error, win::GetLastError());
    return false;
  }
  // Both strings are taken before the access type is looked at, so each return below leaves
  // nothing to free. From here on the two pointers serve only as null tests.
  std::string proxy = take_string(answer.lpszProxy);
  std::string bypass = take_string(answer.lpszProxyBypass);
  switch (answer.dwAccessType) {
    case win::WINHTTP_ACCESS_TYPE_NO_PROXY:
      return true;
    case win::WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      if (answer.lpszProxy != nullptr) out.proxy = std::move(proxy);
      if (answer.lpszProxyBypass != nullptr) out.bypass = std::move(bypass);
      return true;
    // Another access type counts as undecided, so convert_to_list moves on to detection or to the
    // configured text.
    default:
      NORV_LOG_INFO("%s", wording.no_proxy);
      return false;
  }
}

ProxyList split_proxy_text(const std::string& text) {
  ProxyList list;
  std::size_t start = 0;
  for (std::size_t separator = text.find(';'); separator != std::string::npos;
       separator = text.find(';', start)) {
    list.push_back({text.substr(start, separator - start), {}, {}, 1});
    start = separator + 1;
  }
  // For "a:1;" the loop adds "a:1" and sets start to 4, the size of the text, so no empty entry
  // follows; ";a:1" gives "" and then "a:1".
  if (start < text.size()) list.push_back({text.substr(start), {}, {}, 1});
  return list;
}

ProxyList convert_to_list(const IEProxyConfig& config, const std::string& url, const Wording& wording) {
  ProxyInfo answer = config.proxy_info;
  if (config.auto_detect || !config.auto_config_url.empty()) {
    InternetSession session(wording);
    ProxyInfo out;
    bool decided = false;
    // The options hold only a pointer into this string, so it must outlive the query.
    const std::wstring script_url = standins::utf::to_wide(config.auto_config_url).value_or(std::wstring());
    if (!config.auto_config_url.empty()) {
      win::WINHTTP_AUTOPROXY_OPTIONS options{
          win::WINHTTP_AUTOPROXY_CONFIG_URL, 0, script_url.c_str(), nullptr, 0, win::FALSE};
      decided = query_proxy(session.handle(), options, url, out, wording);
    }
    if (!decided && config.auto_detect) {
      win::WINHTTP_AUTOPROXY_OPTIONS options{
          win::WINHTTP_AUTOPROXY_AUTO_DETECT,
          win::WINHTTP_AUTO_DETECT_TYPE_DHCP | win::WINHTTP_AUTO_DETECT_TYPE_DNS_A,
          nullptr,
          nullptr,
          0,
          win::FALSE};
      decided = query_proxy(session.handle(), options, url, out, wording);
    }
    // After a decision for no proxy `out` is empty, so a configured "fixed:1" ends as an empty
    // list.
    if (decided) answer = out;
  }
  return split_proxy_text(answer.proxy);
}

}  // namespace norv::platform::proxy_detail
