// installer::fix_folder_permissions: the product's data folder with the product's default
// security (owner and group the administrators, full access for SYSTEM and the administrators,
// read and execute for the users, nothing inherited from the parent).

#include <system_error>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "platform_security/folder_security.h"

namespace norv::installer {

namespace win_security = norv::util::platform::win_security;

// Without `recreate`, a missing folder and a folder that is a symbolic link are refused, and the
// tests for them throw norv::filesystem::filesystem_error when the file system cannot answer.
bool installer::fix_folder_permissions(const std::string& folder, bool recreate) {
  const norv::filesystem::path path(folder);
  if (recreate) {
    // A link in the folder's place is removed itself; its target is never followed.
    std::error_code error;
    if (norv::filesystem::remove_all(path, error) == 0)
      NORV_LOG_WARN("Nothing is removed during fixing updater folder permissions. Err: %d", error.value());
    return win_security::create_secured_folder(folder, nullptr);
  }
  if (!norv::filesystem::exists(path) || norv::filesystem::is_symlink(path)) {
    NORV_LOG_ERROR("Cannot fix updater folder on update! It doesn't exist or it is a symlink/junction");
    return false;
  }
  if (!win_security::secure_existing_folder(folder)) {
    NORV_LOG_ERROR("Cannot fix updater folder! Error occured during applying permissions!");
    return false;
  }
  if (norv::filesystem::is_symlink(path)) {
    NORV_LOG_ERROR("Cannot fix updater folder! It is still a symlink!");
    return false;
  }
  return true;
}

}  // namespace norv::installer
