#pragma once
// Tokens of accounts on the stand-in platform and thread impersonation. A token names an
// account of .system/machine.json; a thread that sets one acts as that account (HKCU, the user
// name, the user's folders) until it reverts. Tokens live in the handle table (win/handles.h)
// and are closed with CloseHandle. Impersonation is per thread.

#include <optional>
#include <string>

#include "win/handles.h"
#include "win/types.h"

namespace win {

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

inline constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;

// A copy of an account token (from WTSQueryUserToken or an earlier copy) of the given type.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, const void* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token);
// With a null thread, makes the calling thread act as the token's account; a null token
// reverts. Only an impersonation token may be set.
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// The effective account's name; `*size` in characters with the NUL. A short buffer gives
// ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

}  // namespace win

namespace standins {

// A new token handle for an account (test support and the session layer).
win::HANDLE make_account_token(const std::string& account, win::TOKEN_TYPE type);

}  // namespace standins
