#pragma once
// Inside the WinHTTP stand-in: what a HINTERNET names, and the table that checks handles.

#include <memory>
#include <string>

#include "win/winhttp.h"

namespace win::winhttp {

// Every kind of WinHTTP handle derives from this.
struct Object {
  virtual ~Object() = default;
};

struct Session : Object {
  std::wstring agent;
  DWORD access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;  // 1 or 3 once opened
  std::wstring proxy;
  std::wstring bypass;
  // Milliseconds; 0 means no limit.
  int resolve_timeout = 0;
  int connect_timeout = 60000;
  int send_timeout = 30000;
  int receive_timeout = 30000;
  // WINHTTP_OPTION_SECURE_PROTOCOLS; 0 keeps the default (TLS 1.2 and newer).
  DWORD secure_protocols = 0;
};

// A connection names a server; it keeps a copy of its session's settings.
struct Connection : Object {
  Session settings;
  std::wstring host;
  INTERNET_PORT port = 0;
};

struct Request;

HINTERNET insert(std::unique_ptr<Object> object);
// The object behind a handle while it is open, else null (and ERROR_INVALID_HANDLE).
Object* find(HINTERNET handle);
// The session behind a handle, else null (ERROR_INVALID_HANDLE, or
// ERROR_WINHTTP_INCORRECT_HANDLE_TYPE for another kind of handle).
Session* find_session(HINTERNET handle);
bool erase(HINTERNET handle);

// A copy of `text` in fixed global memory (GlobalFree), or null for empty text.
LPWSTR global_string(const std::wstring& text);

}  // namespace win::winhttp
