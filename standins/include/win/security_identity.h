#pragma once
// The process token and SIDs of the stand-in platform: what the service test reads.
//
// The process's token is built from its account (standins::current_account_name()) and that
// account's ordered "groups" in the root's .system/machine.json; an account the file does not
// list has a token without groups. SIDs are the Windows binary form (revision, authority,
// sub-authorities). Thread-safe.

#include <cstddef>
#include <cstdint>

#include "win/handles.h"
#include "win/types.h"

namespace win {

using BYTE = std::uint8_t;
using PSID = void*;
using HLOCAL = void*;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr DWORD SE_GROUP_ENABLED = 0x0004;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_SERVICE_RID = 6;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2 };

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};

// Only the calling process's own token (GetCurrentProcess()) can be opened; the fault point
// "token.open" (standins/faults.h, matched on "OpenProcessToken") refuses it with ERROR_ACCESS_DENIED.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) noexcept;
// TokenGroups only: the group list with the SIDs in the same buffer. A buffer that is too small
// (a null one included) fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* information,
                         DWORD length, DWORD* return_length) noexcept;

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE sub_authority_count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) noexcept;
BOOL EqualSid(PSID a, PSID b) noexcept;

// An account of machine.json by name (ASCII case ignored), on the local system only (a null
// system name): its SID, its domain (NT AUTHORITY for SYSTEM, the computer name for users) and
// its kind (SidTypeWellKnownGroup for SYSTEM, SidTypeUser for users). Sizes are bytes for the
// SID and characters for the domain; short or null buffers give ERROR_INSUFFICIENT_BUFFER with
// the sizes needed (the domain's with its NUL). An unknown name gives ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(LPCWSTR system_name, LPCWSTR account_name, PSID sid, DWORD* sid_size,
                        LPWSTR domain, DWORD* domain_size, SID_NAME_USE* use) noexcept;
void* FreeSid(PSID sid) noexcept;

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) noexcept;
HLOCAL LocalFree(HLOCAL memory) noexcept;

}  // namespace win
