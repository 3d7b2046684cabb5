#pragma once
// Tokens of accounts on the stand-in platform: copies, privileges and thread impersonation.
//
// A token names an account of .system/machine.json, a session and a type; a thread that sets an
// impersonation token acts as that account (HKCU, the user name, the user's folders) until it
// reverts. Privileges are those the account's "privileges" list holds ("debug" is
// SeDebugPrivilege, "tcb" SeTcbPrivilege); a token switches them on and off. Tokens live in the
// handle table (win/handles.h) and are closed with CloseHandle. Impersonation is per thread.

#include <optional>
#include <string>

#include "win/handles.h"
#include "win/security_identity.h"
#include "win/types.h"

namespace win {

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;

inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(TOKEN_PRIVILEGES) == 16, "one privilege makes a 16-byte record");

// A copy of a token (needs TOKEN_DUPLICATE) of the given type; desired access 0 keeps the
// source handle's access.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, const void* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token);
// With a null thread, makes the calling thread act as the token's account; a null token
// reverts. Only an impersonation token may be set (else ERROR_BAD_TOKEN_TYPE).
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
// Makes the calling thread act as the token's account, with an impersonation copy of it.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// The calling thread's impersonation token (GetCurrentThread() only); ERROR_NO_TOKEN when the
// thread does not impersonate.
BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self, HANDLE* token);

// "SeDebugPrivilege" and "SeTcbPrivilege" (system name null); others ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(const wchar_t* system_name, const wchar_t* name, LUID* luid);

// Switches the listed privileges on (SE_PRIVILEGE_ENABLED) or off; needs TOKEN_ADJUST_PRIVILEGES.
// `previous_state` (when given, `buffer_length` bytes) receives the privileges whose state changed,
// with their state before, so passing it back reverts; a buffer too small for them gives
// ERROR_INSUFFICIENT_BUFFER and changes nothing. TRUE with last error 0, or TRUE with
// ERROR_NOT_ALL_ASSIGNED when the account does not hold one of them (that one is left alone).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state, DWORD* return_length);

// The effective account's name; `*size` in characters with the NUL. A short buffer gives
// ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

}  // namespace win

namespace standins {

// A new token handle (all access) for an account in its default session (test support and the
// session layer).
win::HANDLE make_account_token(const std::string& account, win::TOKEN_TYPE type);
win::HANDLE make_account_token(const std::string& account, win::TOKEN_TYPE type, std::uint32_t session);

// The account and session a token handle names, or nothing (ERROR_INVALID_HANDLE) when the
// handle is not a token.
struct token_identity {
  std::string account;
  std::uint32_t session = 0;
  win::TOKEN_TYPE type = win::TokenPrimary;
  win::DWORD access = 0;
};
std::optional<token_identity> identity_of_token(win::HANDLE token);

}  // namespace standins
