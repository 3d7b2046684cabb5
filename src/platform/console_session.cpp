/*
 * Finds the active session through the platform layer's lookup and turns its user's token into one
 * of the type asked for. Id 0 stands for both a failed enumeration and no active session, and the
 * token function stops on it before querying.
 */
#include "platform/console_session.h"

#include "logging/log.h"
#include "platform/session_lookup.h"
#include "win/last_error.h"
#include "win/registry.h"
#include "win/sessions.h"

namespace norv::util {

std::uint32_t get_active_session_id() {
  const auto lookup = norv::platform::detail::find_active_session();
  if (!lookup.enumerated) {
    NORV_LOG_ERROR("WTSEnumerateSessions failed: error=0x%08X\n", lookup.error);
    return 0;
  }
  NORV_LOG_DEBUG("Active sessions count = %u\n", lookup.count);
  NORV_LOG_INFO("Active sessions id = %u\n", lookup.active);
  return lookup.active;
}

win::HANDLE active_console_primary_access_token(win::TOKEN_TYPE type) {
  const std::uint32_t session = get_active_session_id();
  if (session == 0) {
    NORV_LOG_ERROR("The only system session is active\n");
    return win::INVALID_HANDLE_VALUE;
  }
  win::HANDLE user_token = nullptr;
  if (!win::WTSQueryUserToken(session, &user_token)) {
    NORV_LOG_ERROR("Failed to get access token for console user: GLE: %d\n",
                   static_cast<int>(win::GetLastError()));
    return win::INVALID_HANDLE_VALUE;
  }
  win::HANDLE duplicate = win::INVALID_HANDLE_VALUE;
  if (!win::DuplicateTokenEx(user_token, win::MAXIMUM_ALLOWED, nullptr, win::SecurityImpersonation, type,
                             &duplicate)) {
    NORV_LOG_ERROR("Failed to duplicate the token: GLE: %d\n", static_cast<int>(win::GetLastError()));
    // Whatever the failed call left in the variable is overwritten, so the caller sees one failure
    // value.
    duplicate = win::INVALID_HANDLE_VALUE;
  }
  // The queried token is closed whether or not the duplication worked; the duplicate does not
  // depend on it.
  win::CloseHandle(user_token);
  return duplicate;
}

}  // namespace norv::util
