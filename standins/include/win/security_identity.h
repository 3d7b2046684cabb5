#pragma once
// Tokens and SIDs of the stand-in platform: opening a process's token and reading what it says.
//
// A token holds an account (its SID and its ordered "groups" from the root's
// .system/machine.json; an account the file does not list has a token without groups), a session,
// a type and switched-on privileges (win/user_tokens.h). The process's own token is that of
// standins::current_account_name() in standins::process_session_id(); another process's token is
// that of the account and session its environment names (NORV_IDENTITY, NORV_SESSION). SIDs are
// the Windows binary form (revision, authority, sub-authorities); their text forms and the
// aliases SY, BA, BU, WD, AU, IU convert both ways. Thread-safe.

#include <cstddef>
#include <cstdint>

#include "win/handles.h"
#include "win/types.h"

namespace win {

using BYTE = std::uint8_t;
using PSID = void*;
using HLOCAL = void*;

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr DWORD SE_GROUP_ENABLED = 0x0004;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_SERVICE_RID = 6;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenType = 8,
  TokenSessionId = 12,
  TokenElevation = 20,
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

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
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

// The token of GetCurrentProcess(), or of a process handle opened with query access (see
// win/processes.h): the account and session its environment names. Another account's process
// needs an elevated caller (else ERROR_ACCESS_DENIED), as does a process whose environment cannot
// be read. A handle that is not a process gives ERROR_INVALID_HANDLE.
// The fault point "token.open" (standins/faults.h, matched on "OpenProcessToken") refuses it
// with ERROR_ACCESS_DENIED.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) noexcept;
// TokenGroups (the group list with the SIDs in the same buffer), TokenUser (the account's SID),
// TokenType, TokenSessionId and TokenElevation; needs TOKEN_QUERY. A buffer that is too small (a
// null one included) fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* information,
                         DWORD length, DWORD* return_length) noexcept;
// TokenSessionId only (a DWORD, length 4): moves the token to another session. Needs
// TOKEN_ADJUST_SESSIONID and a SYSTEM caller (else ERROR_PRIVILEGE_NOT_HELD).
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, const void* information,
                         DWORD length) noexcept;

// "S-1-5-32-544" and the aliases SY, BA, BU, WD, AU, IU to a SID freed with LocalFree; malformed
// text gives ERROR_INVALID_PARAMETER (87).
BOOL ConvertStringSidToSidW(const wchar_t* text, PSID* sid) noexcept;
// A SID to its "S-1-..." text, freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text) noexcept;
// An account of machine.json (ASCII case ignored, a "DOMAIN\\" prefix dropped) or a well-known
// group name to its SID and domain (NT AUTHORITY for SYSTEM, the computer name for users), on the
// local system only (a non-null system name gives ERROR_INVALID_PARAMETER). Sizes in bytes and
// characters, a short buffer gives ERROR_INSUFFICIENT_BUFFER with the sizes needed; an unknown
// name gives ERROR_NONE_MAPPED (1332). Users are SidTypeUser, SYSTEM SidTypeWellKnownGroup.
BOOL LookupAccountNameW(const wchar_t* system_name, const wchar_t* account_name, PSID sid, DWORD* sid_size,
                        wchar_t* domain_name, DWORD* domain_size, SID_NAME_USE* use) noexcept;
DWORD GetLengthSid(PSID sid) noexcept;

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE sub_authority_count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) noexcept;
BOOL EqualSid(PSID a, PSID b) noexcept;

void* FreeSid(PSID sid) noexcept;

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) noexcept;
HLOCAL LocalFree(HLOCAL memory) noexcept;

}  // namespace win
