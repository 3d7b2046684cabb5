// WinHttpGetIEProxyConfigForCurrentUser and WinHttpGetDefaultProxyConfiguration: the user's and
// the machine's proxy settings, read from the registry.

#include <optional>
#include <string>
#include <vector>

#include "standins/identity.h"
#include "win/last_error.h"
#include "win/registry.h"
#include "win/winhttp.h"
#include "winhttp_session.h"

namespace win {
namespace {

constexpr const wchar_t* kUserSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kMachineSettings =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";

// Holds one registry key open for reading and closes it on destruction. A key that cannot be
// opened is kept as null, and both readers then answer as if the value were missing, so callers
// need no separate check.
class OpenKey {
 public:
  OpenKey(HKEY root, const wchar_t* path) {
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~OpenKey() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same key a second time.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  std::optional<DWORD> dword(const wchar_t* name) const {
    if (!key_) return std::nullopt;
    // The size goes in as the room available and comes back as the bytes stored. Type and size are
    // both checked, so a string value or a shorter number counts as missing.
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
      return std::nullopt;
    return value;
  }

  // A string value without its terminating NUL; empty when missing or not a string.
  std::wstring text(const wchar_t* name) const {
    if (!key_) return {};
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, static_cast<wchar_t*>(nullptr), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return {};
    // The first query gave only the size, in bytes at two per character. "a:1" with its NUL takes
    // 8 bytes, so the buffer gets 8 / 2 + 1 = 5 elements; the extra zero ends the text even if the
    // stored data has no NUL.
    std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
    if (RegQueryValueExW(key_, name, nullptr, &type, buffer.data(), &size) != ERROR_SUCCESS) return {};
    std::wstring value(buffer.data());
    return value;
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (config == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only a user has Internet settings; SYSTEM and unknown accounts have none.
  const auto account = standins::effective_account();
  if (account.kind != "user" || account.sid.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const OpenKey settings(HKEY_CURRENT_USER, kUserSettings);
  *config = {};
  config->fAutoDetect = settings.dword(L"AutoDetect").value_or(0) != 0 ? TRUE : FALSE;
  config->lpszAutoConfigUrl = winhttp::global_string(settings.text(L"AutoConfigURL"));
  // The registry can keep a server name while the proxy is switched off, so both texts are
  // reported only when ProxyEnable is not 0. Otherwise they stay null.
  if (settings.dword(L"ProxyEnable").value_or(0) != 0) {
    config->lpszProxy = winhttp::global_string(settings.text(L"ProxyServer"));
    config->lpszProxyBypass = winhttp::global_string(settings.text(L"ProxyOverride"));
  }
  return TRUE;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const OpenKey settings(HKEY_LOCAL_MACHINE, kMachineSettings);
  *info = {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  const std::wstring proxy = settings.text(L"Proxy");
  // Both conditions must hold: a named access type with an empty Proxy value still reports no
  // proxy, as does a missing AccessType.
  if (settings.dword(L"AccessType").value_or(WINHTTP_ACCESS_TYPE_NO_PROXY) ==
          WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
      !proxy.empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = winhttp::global_string(proxy);
    info->lpszProxyBypass = winhttp::global_string(settings.text(L"Bypass"));
  }
  return TRUE;
}

}  // namespace win
