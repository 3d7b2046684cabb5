#pragma once
// Security descriptors of the stand-in platform: the SDDL subset the product writes, DACLs built
// from explicit entries, and descriptors put on files and folders.
//
// SDDL: "O:<sid>", "G:<sid>", "D:" with the flags "P" and "AI" and entries
// "(A or D;flags;rights;;;sid)": flags OI, CI, IO, NP, ID; rights FA, FR, FW, FX, GA, GR, GW, GX or a
// hexadecimal mask ("0x1200a9" is read and execute); SIDs as "S-1-..." or the aliases SY, BA,
// BU, WD, AU, IU. Anything else is refused with ERROR_INVALID_PARAMETER, an unknown two-letter
// trustee with ERROR_NONE_MAPPED. Text without "D:" makes a descriptor without a DACL.
//
// What a file or folder carries is a record in <root>/.system/databases/security.sqlite, keyed by
// its path below the root; the record also sets the object's mode: the owner gets rw (rwx on
// folders), group and others get r, w and x (x on folders only) when the entries let Everyone,
// Users, Authenticated Users or Interactive read, write or execute. An owner of SY or BA makes a
// root process's object owned by uid 0. Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "win/processes.h"
#include "win/security_identity.h"
#include "win/types.h"

namespace win {

using PSECURITY_DESCRIPTOR = void*;
struct ACL;
using PACL = ACL*;
using ULONG = std::uint32_t;
using SECURITY_INFORMATION = DWORD;

inline constexpr DWORD SDDL_REVISION_1 = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
// GENERIC_READ and GENERIC_WRITE are in win/files.h.

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 };
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER = 1, TRUSTEE_IS_GROUP = 2 };
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0 };
enum PROG_INVOKE_SETTING { ProgressInvokeNever = 1 };

inline constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
inline constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr DWORD INHERIT_ONLY_ACE = 0x8;
inline constexpr DWORD INHERITED_ACE = 0x10;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

struct TRUSTEE_W {
  void* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  wchar_t* ptstrName;  // with TRUSTEE_IS_SID: the PSID
};

struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

// An absolute descriptor: the caller owns the memory and the parts it points to, which must
// outlive it. Made by InitializeSecurityDescriptor; every function here that takes a
// PSECURITY_DESCRIPTOR reads it as well as the self-relative form.
struct SECURITY_DESCRIPTOR {
  DWORD Magic;
  DWORD Control;
  PSID Owner;
  PSID Group;
  PACL Dacl;
};

// An empty absolute descriptor (no owner, group or DACL); ERROR_INVALID_PARAMETER unless the
// revision is SECURITY_DESCRIPTOR_REVISION.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) noexcept;
// Puts a DACL into an absolute descriptor (not copied: it must outlive the descriptor).
// ERROR_INVALID_PARAMETER for a descriptor that InitializeSecurityDescriptor did not make.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) noexcept;

// SDDL text to a self-relative descriptor freed with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                           PSECURITY_DESCRIPTOR* descriptor, ULONG* size) noexcept;
// Pointers into the descriptor; `present` FALSE (and a null DACL) when it has none.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl, BOOL* defaulted) noexcept;
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) noexcept;
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, BOOL* defaulted) noexcept;

// Makes `trustee` name `sid` (the SID is not copied: it must outlive the trustee).
void BuildTrusteeWithSidW(TRUSTEE_W* trustee, PSID sid) noexcept;

// A new ACL (LocalFree) of `old` followed by the entries; SET_ACCESS and GRANT_ACCESS allow,
// DENY_ACCESS denies. Trustees must be SIDs. ERROR_SUCCESS or the error.
DWORD SetEntriesInAclW(ULONG count, const EXPLICIT_ACCESS_W* entries, PACL old, PACL* result) noexcept;

// Owner, group and DACL (per `information`) onto the object and, for the tree form, everything
// below it without following links; below the top only inherited entries remain. A DACL of
// PROTECTED_DACL_SECURITY_INFORMATION inherits nothing from above. ERROR_SUCCESS or the error
// (ERROR_FILE_NOT_FOUND for a missing object).
DWORD SetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                            PSID group, PACL dacl, PACL sacl) noexcept;
DWORD TreeResetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                                  PSID group, PACL dacl, PACL sacl, BOOL keep_explicit, void* progress_function,
                                  PROG_INVOKE_SETTING invoke_setting, void* arguments) noexcept;

// The owner of the event behind `handle` (SE_KERNEL_OBJECT with OWNER_SECURITY_INFORMATION
// only): the default owner of its creator's token, as on Windows: SY for SYSTEM, BA for another
// elevated account, else the account's SID. `*owner` points into `*descriptor`, freed with
// LocalFree; the other parts are not filled. ERROR_SUCCESS or the error: ERROR_INVALID_HANDLE
// for a handle that is not an event, ERROR_NONE_MAPPED when the creator is no account of the
// machine, ERROR_INVALID_PARAMETER for any other request.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) noexcept;

// Creates the folder's last element with the descriptor of `attributes` (or the default
// security): ERROR_ALREADY_EXISTS for an existing name, ERROR_PATH_NOT_FOUND for a missing
// parent.
BOOL CreateDirectoryW(LPCWSTR path, const SECURITY_ATTRIBUTES* attributes) noexcept;

}  // namespace win

namespace standins::security {

// What the stand-in recorded for an object: SID texts and the DACL as SDDL ("D:P(A;OICI;...)"),
// empty when the descriptor had none.
struct record {
  std::string owner;
  std::string group;
  std::string dacl;
};

// The object's own record, if it has one.
std::optional<record> record_of(const std::string& path);
// The record of the object or of its nearest folder above that has one.
std::optional<record> nearest_record(const std::string& path);

}  // namespace standins::security
