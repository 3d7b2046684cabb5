#pragma once
// Inside the DPAPI stand-in: the 32-byte key of a scope, kept in the system root.
//
// The keys' folder (.system/dpapi, and users/ below it) is root's alone (0700), each key file
// too (0600), whatever the umask. A key is used only when it and every folder from "/" down to
// it can be changed by root alone (standins/root_only_walk.h): whoever could replace a key, or
// the folder that holds it, would choose the key that seals and opens every secret of that
// scope. Such a key is refused, never replaced.

#include <array>
#include <optional>
#include <string>

namespace win::dpapi {

using Key = std::array<unsigned char, 32>;

// Why no key came back.
enum class KeyFailure {
  missing,     // there is no key (and none was to be made), or the SID is not one
  unsafe,      // an account other than root could change the key or a folder above it
  unreadable,  // the key or its folders could not be read or made
};

struct ScopeKey {
  std::optional<Key> key;
  KeyFailure failure = KeyFailure::missing;  // when `key` is empty
};

// The machine key (empty `sid`) or the key of the user with that SID. With `create`, a missing
// key is made: 32 bytes from getrandom written to a private temporary file (mode 0600) in the
// judged folder and linked into place, so when processes race the first link wins and all read
// the same key.
ScopeKey scope_key(const std::string& sid, bool create);

}  // namespace win::dpapi
