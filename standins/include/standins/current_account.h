#pragma once
// The account the current process runs as on the stand-in platform: $NORV_IDENTITY, else the
// "defaultIdentity" of the root's .system/machine.json, else "SYSTEM". The identity layer builds
// tokens, groups and sessions on top of this name. Any thread may call it.

#include <string>

namespace standins {

inline constexpr const char* kSystemAccount = "SYSTEM";

std::string current_account_name();

}  // namespace standins
