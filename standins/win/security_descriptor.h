#pragma once
// The model behind the security stand-ins (win/security.h): a descriptor as owner, group and
// DACL, its SDDL subset, and the flat memory form callers hold and free with LocalFree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/security.h"

namespace standins::security {

using sid_bytes = std::vector<std::uint8_t>;

struct ace {
  bool deny = false;
  std::uint8_t flags = 0;  // OBJECT_INHERIT_ACE ... INHERITED_ACE
  std::uint32_t mask = 0;
  sid_bytes sid;
};

struct descriptor {
  std::optional<sid_bytes> owner;
  std::optional<sid_bytes> group;
  bool dacl_present = false;
  bool dacl_protected = false;
  bool auto_inherited = false;
  std::vector<ace> aces;
};

// SDDL text to the model; nothing with the Windows error in `error` (87 or 1332).
std::optional<descriptor> parse_sddl(const std::string& text, win::DWORD& error);
// The DACL part as SDDL ("D:P(A;OICI;0x1f01ff;;;S-1-5-18)"), empty without a DACL.
std::string format_dacl(const descriptor& model);

// The flat forms: a descriptor and an ACL in one LocalAlloc block each.
win::PSECURITY_DESCRIPTOR to_memory(const descriptor& model, win::ULONG* size);
std::optional<descriptor> from_memory(win::PSECURITY_DESCRIPTOR memory);  // either form
win::PACL acl_to_memory(const std::vector<ace>& aces);
std::vector<ace> acl_from_memory(const win::ACL* acl);
// The absolute form (win::SECURITY_DESCRIPTOR): made empty, and given a DACL; false for memory
// that is not an absolute descriptor.
bool initialize_absolute(win::PSECURITY_DESCRIPTOR memory);
bool set_absolute_dacl(win::PSECURITY_DESCRIPTOR memory, bool present, win::PACL dacl);
// Pointers to the parts inside a flat or absolute descriptor (null when absent).
const std::uint8_t* owner_in(win::PSECURITY_DESCRIPTOR memory);
const std::uint8_t* group_in(win::PSECURITY_DESCRIPTOR memory);
win::PACL dacl_in(win::PSECURITY_DESCRIPTOR memory, bool* present);

std::string sid_text(const sid_bytes& sid);
sid_bytes sid_from(const void* binary);

}  // namespace standins::security
