/*
 * Converts security descriptors between three forms: SDDL text, the `descriptor` model, and blocks
 * of memory handed to callers as opaque pointers. Text goes through parse_sddl into the model and
 * to_memory lays the model out as one flat block; from_memory reads it back, and format_dacl
 * writes the DACL as text again. A second, absolute memory form holds pointers instead of offsets
 * and is filled in place by initialize_absolute and set_absolute_dacl. A magic number tells the
 * two forms apart, so owner_in, group_in and dacl_in accept either. Blocks come from LocalAlloc
 * and belong to the caller.
 */
#include "security_descriptor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string_view>

#include "standins/utf.h"
#include "win/last_error.h"
#include "win/security_identity.h"

namespace win {
// The flat ACL: this header, then the entries (type, flags, size, mask, SID).
struct ACL {
  // Tested by acl_from_memory before it reads on; a list with another value is treated as empty.
  std::uint32_t magic;
  std::uint32_t count;
  std::uint32_t size;  // header included
};
}  // namespace win

namespace standins::security {
namespace {

constexpr std::uint32_t kDescriptorMagic = 0x3144534E;  // "NSD1"
constexpr std::uint32_t kAclMagic = 0x4C43414E;         // "NACL"
constexpr std::uint32_t kAbsoluteMagic = 0x4144534E;    // "NSDA"
constexpr std::uint32_t kDaclPresent = 0x4;
constexpr std::uint32_t kDaclProtected = 0x1000;
constexpr std::uint32_t kDaclAutoInherited = 0x400;

// Head of the flat form, followed by owner SID, group SID and ACL. Offsets count from the start of
// the block, so it holds no pointers to itself; 0 can mean none because the head occupies that
// place.
struct flat_descriptor {
  std::uint32_t magic;
  std::uint32_t control;
  std::uint32_t owner_offset;  // 0: none
  std::uint32_t group_offset;
  std::uint32_t dacl_offset;
};

struct flat_ace {
  std::uint8_t type;  // 0 allow, 1 deny
  std::uint8_t flags;
  // Covers this head and the SID after it, and is the step to the next entry: 8 bytes of head and
  // a 12-byte SID make 20.
  std::uint16_t size;
  std::uint32_t mask;
};

struct code {
  std::string_view letters;
  std::uint32_t value;
};
constexpr code kAceFlags[] = {{"OI", win::OBJECT_INHERIT_ACE}, {"CI", win::CONTAINER_INHERIT_ACE},
                              {"NP", win::NO_PROPAGATE_INHERIT_ACE}, {"IO", win::INHERIT_ONLY_ACE},
                              {"ID", win::INHERITED_ACE}};
constexpr code kRights[] = {{"FA", 0x1F01FF},     {"FR", 0x120089},     {"FW", 0x120116},     {"FX", 0x1200A0},
                            {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}};
constexpr std::string_view kAliases[] = {"SY", "BA", "BU", "WD", "AU", "IU"};

// Two-letter codes from `table` over the whole of `text`.
std::optional<std::uint32_t> letter_codes(std::string_view text, const code* first, const code* last) {
  // "OICI" is read as OI and CI and gives 0x1 | 0x2 = 0x3. Empty text gives 0, which is right for
  // flags; `rights` refuses an empty text itself.
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const auto pair = text.substr(at, 2);
    const code* found = std::find_if(first, last, [&](const code& c) { return c.letters == pair; });
    if (found == last) return std::nullopt;
    value |= found->value;
  }
  return value;
}

std::optional<std::uint32_t> rights(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Ten characters are "0x" and eight digits, the most that fit in 32 bits, so the loop below
    // cannot overflow.
    if (text.size() > 10) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text.substr(2)) {
      const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                         : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }
  // Codes may be joined: "FRFX" gives 0x120089 | 0x1200A0 = 0x1200A9.
  return text.empty() ? std::nullopt : letter_codes(text, std::begin(kRights), std::end(kRights));
}

// A SID from its text or alias; nothing with 87 (malformed) or 1332 (an unknown trustee).
std::optional<sid_bytes> parse_trustee(std::string_view text, win::DWORD& error) {
  const auto wide = utf::to_wide(text);
  win::PSID sid = nullptr;
  if (wide && win::ConvertStringSidToSidW(wide->c_str(), &sid)) {
    // Copied into a vector first, so the converter's block can be freed here and the caller has
    // nothing to release.
    sid_bytes bytes = sid_from(sid);
    win::LocalFree(sid);
    return bytes;
  }
  // Two capitals have the shape of an alias, so the text is well formed but names nobody known;
  // other text is malformed.
  const bool letters = text.size() == 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
                       std::isupper(static_cast<unsigned char>(text[1]));
  error = letters ? win::ERROR_NONE_MAPPED : win::ERROR_INVALID_PARAMETER;
  return std::nullopt;
}

// One "(type;flags;rights;;;sid)" without its parentheses.
std::optional<ace> parse_ace(std::string_view text, win::DWORD& error) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(';', start);
    // Empty fields are kept, since position gives a field its meaning: "A;;FA;;;SY" splits into
    // six, with the second, fourth and fifth empty.
    fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Set ahead for the returns below; parse_trustee may replace it with its own code.
  error = win::ERROR_INVALID_PARAMETER;
  if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty()) return std::nullopt;
  ace entry;
  if (fields[0] == "D")
    entry.deny = true;
  else if (fields[0] != "A")
    return std::nullopt;
  const auto flags = letter_codes(fields[1], std::begin(kAceFlags), std::end(kAceFlags));
  const auto mask = rights(fields[2]);
  if (!flags || !mask) return std::nullopt;
  entry.flags = static_cast<std::uint8_t>(*flags);
  entry.mask = *mask;
  auto sid = parse_trustee(fields[5], error);
  if (!sid) return std::nullopt;
  entry.sid = std::move(*sid);
  return entry;
}

// Where the component that starts at `from` ends: the next "O:", "G:", "D:" or "S:", or the end.
std::size_t component_end(const std::string& text, std::size_t from) {
  // In "O:SYD:(A;;FA;;;WD)" the search from 2 stops at 4, where "D:" begins, so the owner's text
  // is "SY". A letter counts only with a colon right after it.
  for (std::size_t at = from; at + 1 < text.size(); ++at)
    if (text[at + 1] == ':' && std::string_view("OGDS").find(text[at]) != std::string_view::npos) return at;
  return text.size();
}

}  // namespace

// The length is read out of the SID itself, so `binary` must point to a complete one; the callers
// here test for null beforehand.
sid_bytes sid_from(const void* binary) {
  const auto* bytes = static_cast<const std::uint8_t*>(binary);
  return sid_bytes(bytes, bytes + win::GetLengthSid(const_cast<void*>(binary)));
}

// Returns an empty string when the conversion fails.
std::string sid_text(const sid_bytes& sid) {
  wchar_t* text = nullptr;
  if (!win::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &text)) return {};
  std::string result = utf::to_utf8(text).value_or("");
  win::LocalFree(text);
  return result;
}

std::optional<descriptor> parse_sddl(const std::string& text, win::DWORD& error) {
  descriptor model;
  error = win::ERROR_INVALID_PARAMETER;
  std::size_t at = 0;
  // Components may come in any order but each at most once; a repeated one is refused.
  bool seen[3] = {false, false, false};
  while (at < text.size()) {
    if (at + 1 >= text.size() || text[at + 1] != ':') return std::nullopt;
    const char kind = text[at];
    const std::size_t end = component_end(text, at + 2);
    const std::string body = text.substr(at + 2, end - at - 2);
    const int slot = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : -1;
    // "S:" ends the component before it but has no slot, so a text with a SACL is refused as a
    // whole.
    if (slot < 0 || seen[slot]) return std::nullopt;
    seen[slot] = true;
    if (slot < 2) {
      auto sid = parse_trustee(body, error);
      if (!sid) return std::nullopt;
      (slot == 0 ? model.owner : model.group) = std::move(*sid);
    } else {
      // Set even when no entries follow: "D:" means a DACL that is present and empty, unlike a
      // text without "D:".
      model.dacl_present = true;
      std::size_t pos = 0;
      // "P" and "AI" are accepted in either order, but only ahead of the first entry.
      while (pos < body.size() && body[pos] != '(') {
        if (body.compare(pos, 2, "AI") == 0) {
          model.auto_inherited = true;
          pos += 2;
        } else if (body[pos] == 'P') {
          model.dacl_protected = true;
          ++pos;
        } else {
          return std::nullopt;
        }
      }
      while (pos < body.size()) {
        const std::size_t close = body.find(')', pos);
        if (body[pos] != '(' || close == std::string::npos) return std::nullopt;
        auto entry = parse_ace(std::string_view(body).substr(pos + 1, close - pos - 1), error);
        if (!entry) return std::nullopt;
        model.aces.push_back(std::move(*entry));
        pos = close + 1;
      }
    }
    at = end;
  }
  error = win::ERROR_SUCCESS;
  return model;
}

// Writes text that parse_sddl reads back: no DACL gives an empty string, an empty one gives "D:".
// Rights are written as hex, so a mask without letter codes survives, as in
// "(A;OICI;0x120089;;;S-1-1-0)".
std::string format_dacl(const descriptor& model) {
  if (!model.dacl_present) return {};
  std::string text = "D:";
  if (model.dacl_protected) text += "P";
  if (model.auto_inherited) text += "AI";
  for (const auto& entry : model.aces) {
    text += entry.deny ? "(D;" : "(A;";
    for (const auto& flag : kAceFlags)
      if (entry.flags & flag.value) text += flag.letters;
    // The longest text is ";0x", eight digits and ";;;", 14 characters and the terminator.
    char mask[16];
    std::snprintf(mask, sizeof mask, ";0x%x;;;", entry.mask);
    text += mask + sid_text(entry.sid) + ")";
  }
  return text;
}

win::PACL acl_to_memory(const std::vector<ace>& aces) {
  std::size_t size = sizeof(win::ACL);
  // The size is summed first so that the list fits one allocation: with one 12-byte SID it is 12 +
  // 8 + 12 = 32 bytes.
  for (const auto& entry : aces) size += sizeof(flat_ace) + entry.sid.size();
  auto* acl = static_cast<win::ACL*>(win::LocalAlloc(win::LMEM_ZEROINIT, size));
  if (acl == nullptr) return nullptr;
  *acl = {kAclMagic, static_cast<std::uint32_t>(aces.size()), static_cast<std::uint32_t>(size)};
  auto* at = reinterpret_cast<std::uint8_t*>(acl + 1);
  for (const auto& entry : aces) {
    const flat_ace head{static_cast<std::uint8_t>(entry.deny ? 1 : 0), entry.flags,
                        static_cast<std::uint16_t>(sizeof(flat_ace) + entry.sid.size()), entry.mask};
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + sizeof head, entry.sid.data(), entry.sid.size());
    at += head.size;
  }
  return acl;
}

// Expects the layout written by acl_to_memory and follows its count and entry sizes. Null gives an
// empty list.
std::vector<ace> acl_from_memory(const win::ACL* acl) {
  std::vector<ace> aces;
  if (acl == nullptr || acl->magic != kAclMagic) return aces;
  const auto* at = reinterpret_cast<const std::uint8_t*>(acl + 1);
  for (std::uint32_t i = 0; i < acl->count; ++i) {
    flat_ace head;
    // Copied out byte by byte, so the entry's position need not suit the alignment of flat_ace.
    std::memcpy(&head, at, sizeof head);
    ace entry{head.type == 1, head.flags, head.mask, sid_from(at + sizeof head)};
    aces.push_back(std::move(entry));
    at += head.size;
  }
  return aces;
}

win::PSECURITY_DESCRIPTOR to_memory(const descriptor& model, win::ULONG* size) {
  // Built as a block of its own to learn its size, then copied into the descriptor and freed.
  win::PACL acl = model.dacl_present ? acl_to_memory(model.aces) : nullptr;
  const std::size_t owner_size = model.owner ? model.owner->size() : 0;
  const std::size_t group_size = model.group ? model.group->size() : 0;
  const std::size_t acl_size = acl ? acl->size : 0;
  const std::size_t total = sizeof(flat_descriptor) + owner_size + group_size + acl_size;
  auto* memory = static_cast<std::uint8_t*>(win::LocalAlloc(win::LMEM_ZEROINIT, total));
  if (memory == nullptr) {
    win::LocalFree(acl);
    return nullptr;
  }
  // `at` moves past each part that is present. With two 12-byte SIDs the owner lies at 20, the
  // group at 32 and the ACL at 44.
  flat_descriptor head{kDescriptorMagic, 0, 0, 0, 0};
  std::size_t at = sizeof head;
  if (model.owner) {
    head.owner_offset = static_cast<std::uint32_t>(at);
    std::memcpy(memory + at, model.owner->data(), owner_size);
    at += owner_size;
  }
  if (model.group) {
    head.group_offset = static_cast<std::uint32_t>(at);
    std::memcpy(memory + at, model.group->data(), group_size);
    at += group_size;
  }
  if (acl) {
    head.control |= kDaclPresent;
    head.dacl_offset = static_cast<std::uint32_t>(at);
    std::memcpy(memory + at, acl, acl_size);
  }
  if (model.dacl_protected) head.control |= kDaclProtected;
  if (model.auto_inherited) head.control |= kDaclAutoInherited;
  // Written last, once the offsets and control bits are known.
  std::memcpy(memory, &head, sizeof head);
  win::LocalFree(acl);
  if (size) *size = static_cast<win::ULONG>(total);
  return memory;
}

namespace {
// Null or memory with another magic gives null, so callers can try this form and absolute_of in
// turn.
const flat_descriptor* header_of(win::PSECURITY_DESCRIPTOR memory) {
  const auto* head = static_cast<const flat_descriptor*>(memory);
  return head && head->magic == kDescriptorMagic ? head : nullptr;
}
win::SECURITY_DESCRIPTOR* absolute_of(win::PSECURITY_DESCRIPTOR memory) {
  auto* absolute = static_cast<win::SECURITY_DESCRIPTOR*>(memory);
  return absolute && absolute->Magic == kAbsoluteMagic ? absolute : nullptr;
}
}  // namespace

bool initialize_absolute(win::PSECURITY_DESCRIPTOR memory) {
  if (memory == nullptr) return false;
  *static_cast<win::SECURITY_DESCRIPTOR*>(memory) = {kAbsoluteMagic, 0, nullptr, nullptr, nullptr};
  return true;
}

bool set_absolute_dacl(win::PSECURITY_DESCRIPTOR memory, bool present, win::PACL dacl) {
  auto* absolute = absolute_of(memory);
  if (absolute == nullptr) return false;
  // Changes the present bit alone and leaves the other control bits as they were. Without a DACL
  // the pointer is cleared too, so no old list stays reachable.
  absolute->Control = present ? (absolute->Control | kDaclPresent) : (absolute->Control & ~kDaclPresent);
  absolute->Dacl = present ? dacl : nullptr;
  return true;
}

// The result points into the descriptor, or to the SID an absolute one refers to, and is valid
// only as long as that memory. Null means no owner.
const std::uint8_t* owner_in(win::PSECURITY_DESCRIPTOR memory) {
  if (const auto* absolute = absolute_of(memory)) return static_cast<const std::uint8_t*>(absolute->Owner);
  const auto* head = header_of(memory);
  return head && head->owner_offset ? static_cast<const std::uint8_t*>(memory) + head->owner_offset : nullptr;
}
const std::uint8_t* group_in(win::PSECURITY_DESCRIPTOR memory) {
  if (const auto* absolute = absolute_of(memory)) return static_cast<const std::uint8_t*>(absolute->Group);
  const auto* head = header_of(memory);
  return head && head->group_offset ? static_cast<const std::uint8_t*>(memory) + head->group_offset : nullptr;
}
win::PACL dacl_in(win::PSECURITY_DESCRIPTOR memory, bool* present) {
  if (const auto* absolute = absolute_of(memory)) {
    *present = absolute->Control & kDaclPresent;
    return absolute->Dacl;
  }
  // The present bit decides, not the offset.
  const auto* head = header_of(memory);
  *present = head && (head->control & kDaclPresent);
  return *present ? reinterpret_cast<win::PACL>(static_cast<std::uint8_t*>(memory) + head->dacl_offset) : nullptr;
}

// Copies SIDs and entries out, so the model no longer depends on `memory` afterwards. Only memory
// with neither magic gives nothing; a descriptor without owner, group or DACL is still a valid
// model.
std::optional<descriptor> from_memory(win::PSECURITY_DESCRIPTOR memory) {
  const auto* absolute = absolute_of(memory);
  const auto* head = header_of(memory);
  if (head == nullptr && absolute == nullptr) return std::nullopt;
  const std::uint32_t control = absolute ? absolute->Control : head->control;
  descriptor model;
  if (const auto* owner = owner_in(memory)) model.owner = sid_from(owner);
  if (const auto* group = group_in(memory)) model.group = sid_from(group);
  bool present = false;
  const win::PACL dacl = dacl_in(memory, &present);
  model.dacl_present = present;
  model.dacl_protected = control & kDaclProtected;
  model.auto_inherited = control & kDaclAutoInherited;
  model.aces = acl_from_memory(dacl);
  return model;
}

}  // namespace standins::security
