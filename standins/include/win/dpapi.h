#pragma once
// DPAPI on the stand-in platform: data sealed so that only the same user, or with
// CRYPTPROTECT_LOCAL_MACHINE any process of the machine, can open it again.
//
// A blob is AES-256-GCM under a per-scope key of the system root: <root>/.system/dpapi/machine.key
// or .system/dpapi/users/<SID>.key (32 random bytes, mode 0600, made on first protect; a new
// key is written aside and linked into place, so processes that race agree on one key). Layout:
//   "NDPA", version 1, scope (0 user, 1 machine), u16 SID length + the user's SID (user scope),
//   u32 description length + the description (UTF-16LE), 12-byte nonce, ciphertext, 16-byte tag
// (integers little-endian). Everything up to the nonce, and the optional entropy, is
// authenticated, so no header byte can be changed unseen.
//
// The user is the calling thread's effective account (impersonation honoured). Unprotect fails
// with ERROR_INVALID_DATA (13) for another user's blob, a changed scope, a wrong entropy or any
// other changed byte, and with ERROR_INVALID_PARAMETER (87) for a blob that is not of this
// layout. The keys' folder and files are root's alone (0700, 0600); a key that an account other
// than root could have replaced (it, its folder or any folder above is theirs or writable by
// them) is never used nor replaced: protect and unprotect fail with ERROR_ACCESS_DENIED (5).
// Output buffers (and the description) come from LocalAlloc and are released with LocalFree.
// Thread-safe.

#include "win/security_identity.h"  // BYTE, LocalFree
#include "win/types.h"

namespace win {

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

BOOL CryptProtectData(const DATA_BLOB* data_in, LPCWSTR description, const DATA_BLOB* entropy, void* reserved,
                      void* prompt, DWORD flags, DATA_BLOB* data_out);
// `description` may be null; when not, it receives the stored description (LocalFree it).
BOOL CryptUnprotectData(const DATA_BLOB* data_in, LPWSTR* description, const DATA_BLOB* entropy,
                        void* reserved, void* prompt, DWORD flags, DATA_BLOB* data_out);

}  // namespace win
