/*
 * Keeps every open WinHTTP object in one table, keyed by the object's own address, which is also
 * the HINTERNET the caller holds. WinHttpOpen builds a session and hands it to insert(); later
 * calls get from handle to object through find() or find_session(), and WinHttpCloseHandle
 * destroys it through erase(). The mutex guards the table, not the objects, so a pointer from
 * find() is good only until its handle is closed.
 */
#include "winhttp_session.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "win/last_error.h"

namespace win::winhttp {
namespace {

std::mutex g_mutex;
std::unordered_map<HINTERNET, std::unique_ptr<Object>> g_objects;

}  // namespace

HINTERNET insert(std::unique_ptr<Object> object) {
  std::lock_guard lock(g_mutex);
  // Taken before the move, which leaves `object` null.
  auto* handle = reinterpret_cast<HINTERNET>(object.get());
  g_objects.emplace(handle, std::move(object));
  return handle;
}

Object* find(HINTERNET handle) {
  std::lock_guard lock(g_mutex);
  const auto it = g_objects.find(handle);
  if (it == g_objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

Session* find_session(HINTERNET handle) {
  Object* object = find(handle);
  if (object == nullptr) return nullptr;
  auto* session = dynamic_cast<Session*>(object);
  // The handle is open but names another kind of object, which gets a different error from an
  // unknown handle.
  if (session == nullptr) SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return session;
}

bool erase(HINTERNET handle) {
  // Declared before the lock and so destroyed after it is released: the object's destructor runs
  // without holding the mutex.
  std::unique_ptr<Object> gone;
  std::lock_guard lock(g_mutex);
  const auto it = g_objects.find(handle);
  if (it == g_objects.end()) return false;
  gone = std::move(it->second);
  g_objects.erase(it);
  return true;
}

LPWSTR global_string(const std::wstring& text) {
  if (text.empty()) return nullptr;
  // One extra character holds the terminator, so three letters take four. A failed allocation also
  // returns null.
  auto* copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace win::winhttp

namespace win {

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  if (flags != 0 ||
      (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
       access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY) ||
      (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (proxy == nullptr || *proxy == L'\0'))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session = std::make_unique<winhttp::Session>();
  if (agent != nullptr) session->agent = agent;
  session->access_type = access_type;
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    session->proxy = proxy;
    if (bypass != nullptr) session->bypass = bypass;
  } else if (access_type == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    WINHTTP_PROXY_INFO machine{};
    if (!WinHttpGetDefaultProxyConfiguration(&machine)) return nullptr;
    // The machine's own access type replaces DEFAULT_PROXY, so the session stores the resolved
    // choice.
    session->access_type = machine.dwAccessType;
    if (machine.lpszProxy) session->proxy = machine.lpszProxy;
    if (machine.lpszProxyBypass) session->bypass = machine.lpszProxyBypass;
    // The session has its own copies by now, so the global strings can go.
    GlobalFree(machine.lpszProxy);
    GlobalFree(machine.lpszProxyBypass);
  }
  return winhttp::insert(std::move(session));
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  if (!winhttp::erase(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  // All four values are checked before anything is stored, so a bad one leaves the session
  // unchanged.
  for (const int value : {resolve, connect, send, receive}) {
    if (value < -1) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  winhttp::Session* session = winhttp::find_session(handle);
  if (session == nullptr) return FALSE;
  // Maps -1 to 0, the session's mark for no limit; 5000 stays 5000.
  auto limit = [](int value) { return value < 0 ? 0 : value; };
  session->resolve_timeout = limit(resolve);
  session->connect_timeout = limit(connect);
  session->send_timeout = limit(send);
  session->receive_timeout = limit(receive);
  return TRUE;
}

}  // namespace win
