#pragma once
// The account the current process runs as on the stand-in platform: $NORV_IDENTITY, else the
// "defaultIdentity" of the root's .system/machine.json, else "SYSTEM". The identity layer builds
// tokens, groups and sessions on top of this name.
//
// A thread may act as another account for a while (impersonation, set by the token layer in
// standins_win); effective_account_name() gives that account on the impersonating thread, so
// the known folders follow it as HKCU and the user name do. Any thread may call these functions.

#include <optional>
#include <string>

namespace standins {

inline constexpr const char* kSystemAccount = "SYSTEM";

std::string current_account_name();

// The machine's "defaultIdentity" (the account of a process whose environment names none), else
// "SYSTEM".
std::string default_account_name();

// The calling thread's impersonated account, else current_account_name().
std::string effective_account_name();

// Only the token layer calls this: the account the calling thread impersonates, or none.
void set_thread_account_name(std::optional<std::string> account);

}  // namespace standins
