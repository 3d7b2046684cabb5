/*
 * Asks terminal services for the session list and returns the first active session, or the error
 * code for the caller to log.
 */
#include "platform/session_lookup.h"

#include "win/last_error.h"
#include "win/sessions.h"

namespace norv::platform::detail {

session_lookup find_active_session() {
  session_lookup outcome;
  win::WTS_SESSION_INFOW* sessions = nullptr;
  if (!win::WTSEnumerateSessionsW(win::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &outcome.count)) {
    outcome.error = win::GetLastError();
    outcome.count = 0;
    return outcome;
  }
  outcome.enumerated = true;
  for (win::DWORD i = 0; i < outcome.count; ++i) {
    if (sessions[i].State == win::WTSActive) {
      outcome.active = sessions[i].SessionId;
      // Stopping at the first match keeps enumeration order: active sessions 3 and then 1 give 3.
      break;
    }
  }
  win::WTSFreeMemory(sessions);
  return outcome;
}

}  // namespace norv::platform::detail
