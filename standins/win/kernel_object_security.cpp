// The owner of a kernel object, as GetSecurityInfo reports it: the creator's default owner.
//
// Windows gives a new object the default owner of its creator's token, which is the
// administrators' group for an elevated administrator rather than the account itself; reporting
// the same lets a caller tell "made by me or an administrator" from "made by another user" as it
// would there.

#include <cstdint>
#include <exception>
#include <string>

#include "object_file.h"
#include "security_descriptor.h"
#include "standins/identity.h"
#include "win/last_error.h"
#include "win/security.h"

namespace standins::security {
namespace {

// The SID text of the default owner of `account`'s token; empty for an account the machine does
// not list.
std::string default_owner_sid(const std::string& account) {
  const auto found = find_account(account);
  if (!found || found->sid.empty()) return {};
  if (found->is_system()) return "S-1-5-18";
  if (found->elevated()) return "S-1-5-32-544";
  return found->sid;
}

}  // namespace
}  // namespace standins::security

namespace win {

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) noexcept {
  if (type != SE_KERNEL_OBJECT || information != OWNER_SECURITY_INFORMATION || owner == nullptr ||
      descriptor == nullptr || group != nullptr || dacl != nullptr || sacl != nullptr)
    return ERROR_INVALID_PARAMETER;
  try {
    const auto creator = standins::objects::event_creator(handle);
    if (!creator) return ERROR_INVALID_HANDLE;
    const std::string sid = standins::security::default_owner_sid(*creator);
    if (sid.empty()) return ERROR_NONE_MAPPED;
    DWORD error = ERROR_SUCCESS;
    const auto model = standins::security::parse_sddl("O:" + sid, error);
    if (!model) return error;
    *descriptor = standins::security::to_memory(*model, nullptr);
    if (*descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *owner = const_cast<std::uint8_t*>(standins::security::owner_in(*descriptor));
    return ERROR_SUCCESS;
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace win
