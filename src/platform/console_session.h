#pragma once
// norv::util's questions about the active terminal-services session and its user, for the
// installer: the session's id, and a duplicate of the logged-on user's token of the type the
// caller needs (primary to start a process as the user, impersonation to act as the user).
// These are the util-layer twins of norv::platform::service_helpers (service_helpers.h), with
// their own log texts; here an absent token is the invalid-handle value, and callers treat null
// and invalid alike as "no token". Stateless; any thread. The caller owns a returned token and
// closes it with CloseHandle.

#include <cstdint>

#include "win/handles.h"
#include "win/user_tokens.h"

namespace norv::util {

// The id of the first active session in enumeration order; 0 when none is active or the
// sessions cannot be enumerated.
std::uint32_t get_active_session_id();

// A duplicate, of `type`, of the token of the active session's user; INVALID_HANDLE_VALUE when
// no session is active, the user's token is not available to this process, or duplicating fails.
win::HANDLE active_console_primary_access_token(win::TOKEN_TYPE type);

}  // namespace norv::util
