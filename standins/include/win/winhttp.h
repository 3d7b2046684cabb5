#pragma once
// WinHTTP on the stand-in platform: sessions and proxy discovery, over libcurl.
//
// Proxy settings come from the registry, as on Windows (the environment is never read):
//   per user  HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings
//             AutoDetect (DWORD), AutoConfigURL, ProxyEnable (DWORD), ProxyServer, ProxyOverride
//   machine   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\WinHttp
//             AccessType (DWORD, 1 or 3; absent means 1), Proxy, Bypass
// Automatic detection fetches the script named by "wpadUrl" of .system/machine.json. A proxy
// script is not run: its FindProxyForURL must return one string literal made of "DIRECT" or
// "PROXY host:port" entries separated by ";" (a proxy list "a:1;b:2" when any PROXY entry is
// there, else no proxy); anything else is a bad script. Scripts are fetched directly (never
// through a proxy), with TLS verified against the machine's trusted roots.
//
// Strings handed out in WINHTTP_PROXY_INFO and WINHTTP_CURRENT_USER_IE_PROXY_CONFIG are fixed
// global memory, released with GlobalFree (win/global_memory.h). Handles may be used from any
// thread, one thread at a time per handle. Errors are reported through the last error.

#include "win/global_memory.h"
#include "win/types.h"

namespace win {

struct HINTERNET__;
using HINTERNET = HINTERNET__*;

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
inline constexpr LPCWSTR WINHTTP_NO_PROXY_NAME = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_PROXY_BYPASS = nullptr;

inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

// Errors.
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_LOGIN_FAILURE = 12015;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  void* lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
};

// A session. Access 0 takes the machine's proxy setting, 1 none, 3 the given proxy. Flags must
// be 0 (synchronous). Time-outs start at Windows' defaults: resolve none, connect 60 s, send and
// receive 30 s.
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
BOOL WinHttpCloseHandle(HINTERNET handle);
// Milliseconds; 0 means no limit, -1 as well; other negative values give ERROR_INVALID_PARAMETER.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);

// The effective user's Internet settings (impersonation honoured). An account that is not a
// user (SYSTEM) fails with ERROR_FILE_NOT_FOUND. A user without settings gets all fields empty.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
// The machine's WinHTTP proxy: type 1 without strings, or type 3 with the proxy and bypass.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info);
// The proxy for `url` by automatic detection and/or the script URL of `options` (detection is
// tried first when both are asked). Failures: ERROR_WINHTTP_AUTODETECTION_FAILED (no wpadUrl),
// ERROR_WINHTTP_LOGIN_FAILURE (the script server answered 401 or 407; without
// fAutoLogonIfChallenged the caller may ask again with it, which repeats the fetch once),
// ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
// ERROR_WINHTTP_UNRECOGNIZED_SCHEME for a URL that is not http or https.
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info);

}  // namespace win
