#pragma once
// norv::platform::service_helpers: the active terminal-services session, its user's token,
// whether this process runs as a service, and a guard that lets the calling thread act as that
// user for one scope. Tokens are returned owned by the caller; null marks an absent token.
// The functions keep no state and may run on any thread; a guard is made and ended on one
// thread and changes only that thread's identity.

#include <cstdint>

#include "win/handles.h"

namespace norv::platform::service_helpers {

// The id of the first active session in enumeration order, 0 when none (or on failure).
std::uint32_t getActiveSessionID();

// The primary token of the active session's user, or null.
win::HANDLE getUserTokenForActiveSession();

// False only when the process token's groups name INTERACTIVE after SERVICE (the last of the
// two that occurs decides); true when in doubt.
bool isRunningAsService();

// Takes ownership of `token`. Only in a service and with a real token does the calling thread
// act as the token's user until the guard ends; the token is closed at the end either way.
class TryImpersonateThreadAsUser {
 public:
  explicit TryImpersonateThreadAsUser(win::HANDLE token);
  ~TryImpersonateThreadAsUser();
  TryImpersonateThreadAsUser(const TryImpersonateThreadAsUser&) = delete;
  TryImpersonateThreadAsUser& operator=(const TryImpersonateThreadAsUser&) = delete;

  bool impersonated() const { return impersonated_; }

 private:
  bool impersonated_ = false;
  win::HANDLE token_;
};

}  // namespace norv::platform::service_helpers
