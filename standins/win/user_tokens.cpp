#include "win/user_tokens.h"

#include <cwchar>

#include "standins/identity.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

class account_token : public standins::handles::object {
 public:
  account_token(std::string account, TOKEN_TYPE type) : account(std::move(account)), type(type) {}
  std::string account;
  TOKEN_TYPE type;
};

BOOL set_thread_account(HANDLE token, bool impersonation_only) {
  if (token == nullptr) {
    standins::set_thread_account(std::nullopt);
    return TRUE;
  }
  const auto* found = standins::handles::find_as<account_token>(token);
  if (!found) return FALSE;
  if (impersonation_only && found->type != TokenImpersonation) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  standins::set_thread_account(found->account);
  return TRUE;
}

}  // namespace

BOOL DuplicateTokenEx(HANDLE existing, DWORD /*desired_access*/, const void* /*attributes*/,
                      SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE type, HANDLE* new_token) {
  if (new_token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* found = standins::handles::find_as<account_token>(existing);
  if (!found) return FALSE;
  *new_token = standins::make_account_token(found->account, type);
  return TRUE;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
  if (thread != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the calling thread is supported
    return FALSE;
  }
  return set_thread_account(token, /*impersonation_only=*/true);
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return set_thread_account(token, /*impersonation_only=*/false);
}

BOOL RevertToSelf() {
  standins::set_thread_account(std::nullopt);
  return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto name = standins::utf::to_wide(standins::effective_account().name).value_or(std::wstring());
  const auto needed = static_cast<DWORD>(standins::utf::utf16_units(name) + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(buffer, name.c_str(), name.size() + 1);
  *size = needed;
  return TRUE;
}

}  // namespace win

namespace standins {

win::HANDLE make_account_token(const std::string& account, win::TOKEN_TYPE type) {
  return handles::insert(std::make_unique<win::account_token>(account, type));
}

}  // namespace standins
