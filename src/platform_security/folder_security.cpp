/*
 * Converts SDDL text into a security descriptor and either resets an existing tree with it or
 * creates a folder that carries it. Both routes convert the text before touching the file system,
 * so text that does not parse changes nothing. The two UTF-8 functions at the end convert the
 * path, add the default SDDL and pass the work on.
 */
#include "platform_security/folder_security.h"

#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"
#include "win/security.h"

namespace norv::util::platform::win_security {
namespace {

// Owns a descriptor from the SDDL conversion.
struct descriptor_holder {
  // Stays null when the conversion fails; LocalFree accepts null, so the destructor needs no
  // check.
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~descriptor_holder() { win::LocalFree(descriptor); }
};

// Bits 1, 2 and 4 select owner, group and DACL, and the top bit marks the DACL as protected, so
// entries from the parent folder are not inherited.
constexpr win::SECURITY_INFORMATION kOwnerGroupDaclProtected = 0x80000007;

}  // namespace

bool apply_sddl_security(const std::wstring& object, const std::wstring& sddl) {
  // The UTF-8 copies are for the log messages; the Windows calls get the original wide text.
  const std::string object_text = wide_to_utf8(object);
  const std::string sddl_text = wide_to_utf8(sddl);
  descriptor_holder holder;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), win::SDDL_REVISION_1,
                                                                 &holder.descriptor, nullptr)) {
    NORV_LOG_ERROR("Cannot apply security with ssdl. Invalid SSDL! Object: '%s'. Error code: %d. SSDL: '%s'\n",
                   object_text.c_str(), static_cast<int>(win::GetLastError()), sddl_text.c_str());
    return false;
  }
  win::BOOL present = win::FALSE;
  win::BOOL defaulted = win::FALSE;
  win::PACL dacl = nullptr;
  win::PSID owner = nullptr;
  win::PSID group = nullptr;
  // Text without a DACL part, such as "O:BAG:BA", converts without error, so its presence is
  // checked separately and the function stops before the tree is touched. The pointers received
  // here point into the descriptor, which is why the holder must live until the reset below has
  // finished.
  if (!win::GetSecurityDescriptorDacl(holder.descriptor, &present, &dacl, &defaulted) || !present ||
      !win::GetSecurityDescriptorOwner(holder.descriptor, &owner, &defaulted) ||
      !win::GetSecurityDescriptorGroup(holder.descriptor, &group, &defaulted)) {
    NORV_LOG_ERROR(
        "Cannot apply security with ssdl. Failed during extracting security info from descriptor!Object: %s. Error "
        "code: %d. SSDL: '%s'. Dacl present: %d\n",
        object_text.c_str(), static_cast<int>(win::GetLastError()), sddl_text.c_str(), present ? 1 : 0);
    return false;
  }
  const win::DWORD result =
      win::TreeResetNamedSecurityInfoW(object.c_str(), win::SE_FILE_OBJECT, kOwnerGroupDaclProtected, owner, group,
                                       dacl, nullptr, win::FALSE, nullptr, win::ProgressInvokeNever, nullptr);
  // This call returns its error code directly, so the message uses the result and not the thread's
  // last error.
  if (result != win::ERROR_SUCCESS) {
    NORV_LOG_ERROR("Cannot apply security with ssdl. Failed during setting a security!Object: %s. Error code: %d. SSDL: '%s'\n",
                   object_text.c_str(), static_cast<int>(result), sddl_text.c_str());
    return false;
  }
  return true;
}

bool create_folder_with_sddl(const std::wstring& folder, const std::wstring& sddl) {
  const std::string folder_text = wide_to_utf8(folder);
  descriptor_holder holder;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), win::SDDL_REVISION_1,
                                                                 &holder.descriptor, nullptr)) {
    NORV_LOG_ERROR("Cannot create folder with ssdl. Invalid SSDL! Folder: '%s'. Error code: %d. SSDL: '%s'\n",
                   folder_text.c_str(), static_cast<int>(win::GetLastError()), wide_to_utf8(sddl).c_str());
    return false;
  }
  // Passing the descriptor at creation means the folder never exists with other security, as it
  // would if it were created first and secured afterwards. The last field keeps the handle from
  // being inherited.
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), holder.descriptor, win::FALSE};
  // An existing folder is a failure too (error 183), and its security is left as it was.
  if (!win::CreateDirectoryW(folder.c_str(), &attributes)) {
    NORV_LOG_ERROR("Cannot create folder with ssdl. Folder: %s. Error code: %d\n", folder_text.c_str(),
                   static_cast<int>(win::GetLastError()));
    return false;
  }
  return true;
}

bool create_secured_folder(const std::string& path, std::error_code* error) {
  const bool created = create_folder_with_sddl(utf8_to_wide(path), kDefaultSddl);
  // Success is written as an explicit 0, because a successful Windows call need not clear the
  // thread's last error.
  if (error) *error = created ? std::error_code(0, std::system_category()) : std::error_code(static_cast<int>(win::GetLastError()), std::system_category());
  return created;
}

bool secure_existing_folder(const std::string& path) { return apply_sddl_security(utf8_to_wide(path), kDefaultSddl); }

}  // namespace norv::util::platform::win_security
