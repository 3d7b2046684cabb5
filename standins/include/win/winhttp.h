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

#include <cstdint>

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

using WORD = std::uint16_t;
using INTERNET_PORT = WORD;
using DWORD_PTR = std::uintptr_t;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr int INTERNET_SCHEME_HTTP = 1;
inline constexpr int INTERNET_SCHEME_HTTPS = 2;

inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
inline constexpr LPCWSTR WINHTTP_NO_REFERER = nullptr;
inline constexpr const wchar_t** WINHTTP_DEFAULT_ACCEPT_TYPES = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_ADDITIONAL_HEADERS = nullptr;
inline constexpr void* WINHTTP_NO_REQUEST_DATA = nullptr;
inline constexpr LPCWSTR WINHTTP_HEADER_NAME_BY_INDEX = nullptr;
inline constexpr DWORD* WINHTTP_NO_HEADER_INDEX = nullptr;

inline constexpr DWORD WINHTTP_OPTION_CONNECT_TIMEOUT = 3;
inline constexpr DWORD WINHTTP_OPTION_SECURE_PROTOCOLS = 84;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x00000800;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x00002000;

inline constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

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
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

// The parts of a URL. A part is asked for by a non-zero length: with a buffer, the part is copied
// there (its length without the terminator comes back); without one, a pointer into the URL.
struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  int nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};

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

// Requests. One synchronous GET per request handle, run by libcurl: WINHTTP_FLAG_SECURE makes it
// https whatever the URL said (trust from the machine's roots, never switched off); the agent
// and the proxy of the session apply; redirects are followed (never from https to http), at most
// 10 of them as WinHTTP's default allows, and ReceiveResponse fails with 12156 after that. The
// body is pulled: QueryDataAvailable waits until data or the end is there (0 at the end),
// ReadData copies it; at most 64 KiB are held, the transfer pauses meanwhile. Chunked bodies
// arrive decoded. Transfer failures map to the WinHTTP errors: 12007 unresolved, 12029 no
// connection, 12002 timed out, 12175 TLS or peer verification, 12005 bad URL, 12030 send,
// receive, empty reply or a body cut short, 12017 cancelled.
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags, URL_COMPONENTS* components);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version, LPCWSTR referrer,
                             const wchar_t** accept_types, DWORD flags);
// `headers`: "Name: value" lines separated by CR LF; length -1 (as DWORD) means null-terminated.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, void* optional,
                        DWORD optional_length, DWORD total_length, DWORD_PTR context);
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
// STATUS_CODE or CONTENT_LENGTH with FLAG_NUMBER, into 4 bytes (or 8 for a 64-bit figure). A
// missing header fails with ERROR_WINHTTP_HEADER_NOT_FOUND.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, void* buffer, DWORD* buffer_length,
                         DWORD* index);
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD to_read, DWORD* read);
// WINHTTP_OPTION_SECURE_PROTOCOLS and WINHTTP_OPTION_CONNECT_TIMEOUT on a session, 4 bytes each.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length);

}  // namespace win
