#pragma once
// Randomly named temporary folders that only their maker can change: each is created anew
// (never an existing folder someone planted), owner-only (mode 0700), and carries a DACL that
// gives SYSTEM and the administrators full access and everyone read and execute.
//
// Names follow the model "%%%%-%%%%-%%%%-%%%%-%%%%" (five groups of four lower-case hexadecimal
// digits) drawn from the operating system's random source. A name that is taken is skipped; a
// candidate that cannot be secured is removed. After ten failed attempts a crash-report event is
// issued and no folder is handed out. Any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/filesystem/path.h"
#include "win/security.h"

namespace norv::util::platform::win_security {

struct sid_deleter {
  void operator()(void* sid) const noexcept { win::FreeSid(sid); }
};
using owned_sid = std::unique_ptr<void, sid_deleter>;

struct acl_deleter {
  void operator()(win::ACL* acl) const noexcept { win::LocalFree(acl); }
};
using owned_acl = std::unique_ptr<win::ACL, acl_deleter>;

// One entry of a secured folder's DACL.
struct AccessEntry {
  std::uint32_t access_mask;
  owned_sid sid;
};

// The full path of a new secured folder in the temporary folder, or no value.
std::optional<std::wstring> CreateRandomSecuredTempDir();
// The same with the candidates' folder and names given (for tests: `next_name` returns the next
// candidate's file name).
std::optional<std::wstring> CreateRandomSecuredTempDir(const norv::filesystem::path& parent,
                                                       const std::function<std::string()>& next_name);

// Replaces the folder's DACL by the three entries; false (with a crash-report event) on failure.
bool SecureDirectory(const std::wstring& path);

// LocalSystem and the administrators GENERIC_ALL, everyone GENERIC_READ | GENERIC_EXECUTE.
std::vector<AccessEntry> CreateAccessEntries();
// Throw std::runtime_error on failure.
owned_sid CreateSid(const win::SID_IDENTIFIER_AUTHORITY& authority, const std::vector<std::uint32_t>& sub_authorities);
owned_acl CreateAcl(const std::vector<AccessEntry>& entries);

}  // namespace norv::util::platform::win_security
