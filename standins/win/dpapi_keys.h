#pragma once
// Inside the DPAPI stand-in: the 32-byte key of a scope, kept in the system root.

#include <array>
#include <optional>
#include <string>

namespace win::dpapi {

using Key = std::array<unsigned char, 32>;

// The machine key (empty `sid`) or the key of the user with that SID. With `create`, a missing
// key is made: 32 bytes from getrandom written to a private temporary file (mode 0600) and
// linked into place, so when processes race the first link wins and all read the same key.
// Nullopt when the key is missing (and not to be made) or unreadable.
std::optional<Key> scope_key(const std::string& sid, bool create);

}  // namespace win::dpapi
