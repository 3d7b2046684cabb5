/*
 * Provides the Windows token calls on top of shared token states. A handle pairs an access mask
 * with a state; several handles and the calling thread can refer to one state, so a privilege
 * changed through one is seen through the others. Calls look the handle up, check its rights or
 * type where needed, then act on the state or on the thread's current token. Failures return
 * FALSE, and the functions at the end create and inspect tokens directly.
 */
#include "win/user_tokens.h"

#include <cwchar>
#include <vector>

#include "standins/identity.h"
#include "standins/utf.h"
#include "token_state.h"
#include "win/last_error.h"
#include "win/thread_description.h"

namespace win {
namespace {

using standins::tokens::token_handle;
using standins::tokens::token_state;

// Ties together the three forms of one privilege: the name callers look up, the low part of its
// LUID, and the short name that accounts and token states use.
struct privilege_name {
  const wchar_t* name;
  DWORD luid;
  const char* short_name;  // as machine.json lists it
};
// A privilege without a row here cannot be looked up by name or adjusted by LUID.
constexpr privilege_name kPrivileges[] = {{L"SeTcbPrivilege", 7, "tcb"}, {L"SeDebugPrivilege", 20, "debug"}};

// Null means the LUID is not in the table, for instance when its high part is not 0. {20, 0} gives
// "debug".
const char* short_name_of(const LUID& luid) {
  if (luid.HighPart != 0) return nullptr;
  for (const auto& p : kPrivileges)
    if (p.luid == luid.LowPart) return p.short_name;
  return nullptr;
}

// The reverse of short_name_of: "debug" gives {20, 0}, and a name not in the table gives {0, 0}.
LUID luid_of(const std::string& short_name) {
  for (const auto& p : kPrivileges)
    if (short_name == p.short_name) return {p.luid, 0};
  return {0, 0};
}

// The shared pointer keeps the handle's record alive until the caller is done with it. It is empty
// when the handle does not lead to a token.
std::shared_ptr<token_handle> find_token(HANDLE token) {
  return standins::handles::find_shared_as<token_handle>(token);
}

}  // namespace

// The new handle gets a duplicate of the state, of the requested type. A desired access of 0 means
// the same rights as the existing handle.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, const void* /*attributes*/,
                      SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE type, HANDLE* new_token) {
  if (new_token == nullptr || (type != TokenPrimary && type != TokenImpersonation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto found = find_token(existing);
  if (!found) return FALSE;
  if ((found->access & TOKEN_DUPLICATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *new_token = standins::tokens::open_handle(found->state->duplicate(type),
                                             desired_access == 0 ? found->access : desired_access);
  return TRUE;
}

// A null token takes the current one off the thread, which is the same as RevertToSelf.
BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
  if (thread != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the calling thread is supported
    return FALSE;
  }
  if (token == nullptr) {
    standins::tokens::set_thread_token(nullptr);
    return TRUE;
  }
  const auto found = find_token(token);
  if (!found) return FALSE;
  // A primary token is refused here, not converted; ImpersonateLoggedOnUser is the call that
  // converts.
  if (found->state->type() != TokenImpersonation) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  standins::tokens::set_thread_token(found->state);  // the thread wears this very token
  return TRUE;
}

// Accepts both token types: an impersonation token is worn as it is, a primary one through an
// impersonation duplicate. Unlike in SetThreadToken, null is an error and leaves the thread's
// token in place.
BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto found = find_token(token);
  if (!found) return FALSE;
  standins::tokens::set_thread_token(found->state->type() == TokenImpersonation
                                         ? found->state
                                         : found->state->duplicate(TokenImpersonation));
  return TRUE;
}

BOOL RevertToSelf() {
  standins::tokens::set_thread_token(nullptr);
  return TRUE;
}

// Opens a handle on the state the thread is wearing, not on a duplicate, so adjusting privileges
// through it affects the thread.
BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL /*open_as_self*/, HANDLE* token) {
  if (token == nullptr || thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto state = standins::tokens::thread_token();
  if (!state) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = standins::tokens::open_handle(std::move(state), desired_access);
  return TRUE;
}

// A null or empty system name means this machine; any other is refused. Names must match exactly,
// including case.
BOOL LookupPrivilegeValueW(const wchar_t* system_name, const wchar_t* name, LUID* luid) {
  if (name == nullptr || luid == nullptr || (system_name != nullptr && *system_name != L'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const auto& p : kPrivileges)
    if (std::wcscmp(p.name, name) == 0) {
      *luid = {p.luid, 0};
      return TRUE;
    }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

// Works in three steps: collect the wanted states, keep those that differ from the current ones,
// then apply them. Nothing is applied until the previous state has been written out, so a buffer
// that is too small changes nothing.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state, DWORD* return_length) {
  const auto found = find_token(token);
  if (!found) return FALSE;
  if ((found->access & TOKEN_ADJUST_PRIVILEGES) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!disable_all && new_state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    token_state& state = *found->state;
    const auto account = state.account();

    // The wanted state of each privilege named, in order; one not held is left alone.
    struct change {
      std::string name;
      bool enable;
    };
    std::vector<change> wanted;
    bool not_all_assigned = false;
    if (disable_all) {
      for (const auto& name : account.privileges) wanted.push_back({name, false});
    } else {
      for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
        const char* name = short_name_of(new_state->Privileges[i].Luid);
        if (name == nullptr || !account.holds_privilege(name)) {
          not_all_assigned = true;
          continue;
        }
        // Only the enabled bit is looked at; an entry without it asks for the privilege to be
        // disabled.
        wanted.push_back({name, (new_state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0});
      }
    }

    // Only privileges whose state changes are reported, so handing the record back reverts.
    std::vector<change> changed;
    for (const auto& w : wanted)
      if (state.privilege_enabled(w.name) != w.enable) changed.push_back(w);
    if (previous_state != nullptr) {
      // With a 4-byte count and 12-byte entries, two changes need 28 bytes. No changes still need
      // 4, for the count.
      const std::size_t needed =
          offsetof(TOKEN_PRIVILEGES, Privileges) + sizeof(LUID_AND_ATTRIBUTES) * changed.size();
      // Set before the size check, so that a caller refused for a short buffer learns how much to
      // bring.
      if (return_length) *return_length = static_cast<DWORD>(needed);
      if (buffer_length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      previous_state->PrivilegeCount = static_cast<DWORD>(changed.size());
      // Every entry listed is about to flip, so its old state is the opposite of the new one: a
      // privilege being enabled is recorded with attributes 0.
      for (std::size_t i = 0; i < changed.size(); ++i)
        previous_state->Privileges[i] = {luid_of(changed[i].name),
                                         changed[i].enable ? 0u : SE_PRIVILEGE_ENABLED};
    }
    for (const auto& c : changed) state.set_privilege(c.name, c.enable, nullptr);
    // The last error is set on success too, because TRUE alone does not tell the caller that some
    // privileges were skipped.
    SetLastError(not_all_assigned ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto name = standins::utf::to_wide(standins::effective_account().name).value_or(std::wstring());
  // Counted in UTF-16 units with the terminator, so "root" needs 5. A name that cannot be
  // converted is treated as empty and needs 1.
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
  return make_account_token(account, type, default_session_of(account));
}

// Each call makes a new token state, and the handle carries full access, so it passes the rights
// checks above.
win::HANDLE make_account_token(const std::string& account, win::TOKEN_TYPE type, std::uint32_t session) {
  return tokens::open_handle(std::make_shared<tokens::token_state>(account, session, type),
                             win::TOKEN_ALL_ACCESS);
}

// Needs no particular access right on the handle, and reports the handle's own mask along with the
// state's identity.
std::optional<token_identity> identity_of_token(win::HANDLE token) {
  const auto found = handles::find_shared_as<tokens::token_handle>(token);
  if (!found) return std::nullopt;
  return token_identity{found->state->account_name(), found->state->session(), found->state->type(),
                        found->access};
}

}  // namespace standins
