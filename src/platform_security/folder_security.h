#pragma once
// norv::util::platform::win_security: security descriptors on folders, from SDDL text.
//
// apply_sddl_security puts the owner, group and DACL of an SDDL text onto an object and
// everything below it (explicit entries below the top are not kept); create_folder_with_sddl
// creates a folder's last element with the descriptor. The create_secured_folder and
// secure_existing_folder forms use the product's default descriptor: owner and group the
// administrators, a protected DACL giving SYSTEM and the administrators full access and the
// users read and execute. Failures are logged once at error level and answered with false;
// nothing is thrown. Any thread.

#include <string>
#include <system_error>

namespace norv::util::platform::win_security {

inline constexpr const wchar_t* kDefaultSddl =
    L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

bool apply_sddl_security(const std::wstring& object, const std::wstring& sddl);
bool create_folder_with_sddl(const std::wstring& folder, const std::wstring& sddl);

// `error`, when given, receives 0 on success, else the Windows error (system category).
bool create_secured_folder(const std::string& path, std::error_code* error);
bool secure_existing_folder(const std::string& path);

}  // namespace norv::util::platform::win_security
