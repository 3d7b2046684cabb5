/*
 * Answers session queries from the list that standins::machine_sessions returns, which every call
 * fetches anew, so no state is kept here. Results are written through the caller's pointers, and
 * failures return FALSE with the last error set. Enumeration and user names come in heap blocks
 * that the caller releases with WTSFreeMemory. A user's token is given only to a caller running as
 * the system account.
 */
#include "win/sessions.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/user_tokens.h"

namespace win {
namespace {

// Text that matches none of the three names counts as disconnected.
WTS_CONNECTSTATE_CLASS state_of(const std::string& text) {
  if (text == "active") return WTSActive;
  if (text == "connected") return WTSConnected;
  if (text == "listen") return WTSListen;
  return WTSDisconnected;
}

}  // namespace

BOOL WTSEnumerateSessionsW(HANDLE /*server*/, DWORD reserved, DWORD version, WTS_SESSION_INFOW** result,
                           DWORD* count) {
  if (result == nullptr || count == nullptr || reserved != 0 || version != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto list = standins::machine_sessions();
  // One block: the records, then their station names, so one WTSFreeMemory releases all.
  static constexpr wchar_t kStation[] = L"Console";
  // For two sessions the block is two records followed by the eight characters of "Console" with
  // its NUL. An empty list still allocates the name, so success gives a non-null block.
  const std::size_t records = list.size() * sizeof(WTS_SESSION_INFOW);
  auto* block = static_cast<unsigned char*>(std::calloc(1, records + sizeof kStation));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* station = reinterpret_cast<wchar_t*>(block + records);
  std::memcpy(station, kStation, sizeof kStation);
  auto* info = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  // All records point at the one shared station name inside the block, so none may be freed
  // separately.
  for (std::size_t i = 0; i < list.size(); ++i) info[i] = {list[i].id, station, state_of(list[i].state)};
  *result = info;
  *count = static_cast<DWORD>(list.size());
  return TRUE;
}

void WTSFreeMemory(void* memory) { std::free(memory); }

DWORD WTSGetActiveConsoleSessionId() {
  for (const auto& session : standins::machine_sessions())
    if (session.console) return session.id;
  // This value means that no session is marked as the console.
  return 0xFFFFFFFF;
}

BOOL WTSQuerySessionInformationW(HANDLE /*server*/, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                 DWORD* bytes) {
  if (buffer == nullptr || bytes == nullptr || info_class != WTSUserName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const auto& entry : standins::machine_sessions()) {
    if (entry.id != session) continue;
    // A session without a user, or a name that cannot be converted, yields an empty string and
    // still succeeds.
    const auto name = standins::utf::to_wide(entry.user).value_or(std::wstring());
    auto* copy = static_cast<wchar_t*>(std::malloc((name.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    // The copy uses the host's wchar_t, while the reported size counts UTF-16 bytes: "bob" gives 2
    // * (3 + 1) = 8.
    std::wmemcpy(copy, name.c_str(), name.size() + 1);
    *buffer = copy;
    *bytes = static_cast<DWORD>(2 * (standins::utf::utf16_units(name) + 1));
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WTSQueryUserToken(DWORD session, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The identity is checked before the fault and the session, so other callers get the same error
  // whatever session they name.
  if (standins::effective_account().kind != "system") {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  if (const auto fault = standins::faults::hit(standins::faults::wts_query_user_token, std::to_string(session))) {
    SetLastError(fault->error_or(ERROR_PRIVILEGE_NOT_HELD));
    return FALSE;
  }
  for (const auto& entry : standins::machine_sessions()) {
    if (entry.id != session) continue;
    // A session with nobody logged on ends like an unknown one, with ERROR_NO_TOKEN.
    if (entry.user.empty()) break;
    *token = standins::make_account_token(entry.user, TokenPrimary, entry.id);
    return TRUE;
  }
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

}  // namespace win
