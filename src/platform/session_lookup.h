#pragma once
// The one look-up of the active terminal-services session behind both layers that answer it
// (norv::platform::service_helpers::getActiveSessionID and norv::util::get_active_session_id);
// each layer writes its own log texts from the outcome. Stateless; any thread.

#include <cstdint>

#include "win/types.h"

namespace norv::platform::detail {

struct session_lookup {
  bool enumerated = false;  // false: WTSEnumerateSessionsW failed with `error`
  win::DWORD error = 0;
  win::DWORD count = 0;      // sessions enumerated
  std::uint32_t active = 0;  // the first active session in enumeration order, 0 when none
};

session_lookup find_active_session();

}  // namespace norv::platform::detail
