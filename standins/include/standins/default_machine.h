#pragma once
// The default machine description (.system/machine.json) of a fresh system root: SYSTEM; alice,
// an administrator logged on at the console (session 1) and the default identity; bob, a
// standard user. Tests and the demo root start from it.

#include <string>

namespace standins {

// alice's SID in the default description, for tests that check whose identity they ran under.
inline constexpr char kAliceSid[] = "S-1-5-21-1000-1000-1000-1001";
inline constexpr wchar_t kAliceSidW[] = L"S-1-5-21-1000-1000-1000-1001";

// The description with the given volume serial (eight hex digits).
std::string default_machine_json(const std::string& volume_serial);

// Writes the default description into the current root unless one is there (mode 0644); a random
// serial.
void write_default_machine_json();

}  // namespace standins
