#include "win/security_identity.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process_state.h"
#include "standins/current_account.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "token_state.h"
#include "win/last_error.h"
#include "win/system_info.h"

namespace win {
namespace {

using standins::tokens::token_handle;
using standins::tokens::token_state;

constexpr BYTE kSidRevision = 1;
// Bounds both parse_sid and ConvertSidToStringSidW. The count is a single byte, so without the
// limit a SID header could ask for as many as 255 sub-authorities.
constexpr BYTE kMaxSubAuthorities = 15;

// The binary SID layout: revision, count, 6-byte authority, then 32-bit sub-authorities.
constexpr std::size_t sid_size(std::size_t sub_authorities) { return 8 + 4 * sub_authorities; }

// Reads only the count in byte 1, so the memory must really hold that many sub-authorities. A
// count of 2 gives 8 + 4 * 2 = 16 bytes.
std::size_t sid_size_of(const void* sid) { return sid_size(static_cast<const BYTE*>(sid)[1]); }

// A short name that parse_sid accepts in place of a numeric SID. The match is case-sensitive: "SY"
// works, "sy" does not.
struct alias {
  const char* letters;
  const char* sid;
};
constexpr alias kAliases[] = {{"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"},
                              {"WD", "S-1-1-0"},  {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"}};

// Well-known groups that LookupAccountNameW knows beside the accounts of machine.json.
struct known_group {
  const char* name;
  const char* domain;
  const char* sid;
  SID_NAME_USE use;
};
// Consulted only when no account with a SID has the requested name, so an account hides a group of
// the same name.
constexpr known_group kKnownGroups[] = {
    {"Administrators", "BUILTIN", "S-1-5-32-544", SidTypeAlias},
    {"Users", "BUILTIN", "S-1-5-32-545", SidTypeAlias},
    {"Everyone", "", "S-1-1-0", SidTypeWellKnownGroup},
    {"Authenticated Users", "NT AUTHORITY", "S-1-5-11", SidTypeWellKnownGroup},
    {"INTERACTIVE", "NT AUTHORITY", "S-1-5-4", SidTypeWellKnownGroup},
    {"SERVICE", "NT AUTHORITY", "S-1-5-6", SidTypeWellKnownGroup},
};

// "S-1-5-32-544" (or an alias) as binary; nothing for text that is not a SID.
std::optional<std::vector<BYTE>> parse_sid(std::string text) {
  // Aliases are swapped for their numeric text first, so both spellings pass through the same
  // checks and encoding below.
  for (const auto& a : kAliases)
    if (text == a.letters) text = a.sid;
  // The prefix fixes the revision at 1, and its four characters are why the number scan starts at
  // offset 4.
  if (text.rfind("S-1-", 0) != 0 && text.rfind("s-1-", 0) != 0) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::size_t at = 4;
  // The bound is "<=" so that a trailing dash is noticed: "S-1-5-" leaves at equal to the size,
  // the part is empty, and the text is refused.
  while (at <= text.size()) {
    std::size_t end = text.find('-', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    // The digit test keeps out signs and spaces that stoull would accept, and 15 digits always fit
    // in 64 bits, so stoull cannot throw for range.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 15)
      return std::nullopt;
    numbers.push_back(std::stoull(part));
    at = end + 1;
  }
  // The first number is the authority, which has 48 bits in the binary form; the rest are
  // sub-authorities, of which there must be 1 to 15.
  if (numbers.size() < 2 || numbers.size() - 1 > kMaxSubAuthorities || numbers[0] >= (1ull << 48))
    return std::nullopt;
  // "S-1-5-32-544" gives numbers {5, 32, 544}, so the SID has 2 sub-authorities and takes 16
  // bytes: 01 02, then 00 00 00 00 00 05, then 32 and 544 as four bytes each.
  std::vector<BYTE> sid(sid_size(numbers.size() - 1));
  sid[0] = kSidRevision;
  sid[1] = static_cast<BYTE>(numbers.size() - 1);
  // The authority is stored with its highest byte first, unlike the sub-authorities, which are
  // copied in the machine's own byte order.
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(numbers[0] >> (8 * (5 - i)));
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFu) return std::nullopt;
    const auto value = static_cast<DWORD>(numbers[i]);
    std::memcpy(sid.data() + 8 + 4 * (i - 1), &value, 4);
  }
  return sid;
}

// The reverse of parse_sid, always in numeric form: an alias given as "SY" comes back as
// "S-1-5-18". The caller must ensure that the memory holds all the sub-authorities its count
// announces.
std::string format_sid(const BYTE* sid) {
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about chained string sums.
  std::string text = "S-";
  text.append(std::to_string(sid[0])).append("-").append(std::to_string(authority));
  for (int i = 0; i < sid[1]; ++i) {
    DWORD value;
    std::memcpy(&value, sid + 8 + 4 * i, 4);
    text.append("-").append(std::to_string(value));
  }
  return text;
}

// Keeps the order of the input and silently drops texts that are not SIDs, so the result can be
// shorter than the list given.
std::vector<std::vector<BYTE>> parse_all(const std::vector<std::string>& texts) {
  std::vector<std::vector<BYTE>> sids;
  for (const auto& text : texts)
    if (auto sid = parse_sid(text)) sids.push_back(std::move(*sid));
  return sids;
}

// Copies `needed` bytes made by `fill` into the caller's buffer, or reports the size.
template <typename Fill>
BOOL answer(void* information, DWORD length, DWORD* return_length, std::size_t needed, Fill fill) {
  *return_length = static_cast<DWORD>(needed);
  // The size has already been stored, so a call with a null buffer serves as the size query. The
  // fill function runs only when the whole answer fits; nothing is written partly.
  if (information == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  fill(static_cast<BYTE*>(information));
  return TRUE;
}

BOOL groups_of(const token_state& token, void* information, DWORD length, DWORD* return_length) {
  const auto groups = parse_all(token.account().groups);
  // The block is the group array followed by the SIDs packed end to end. Five groups with SIDs of
  // 12, 16, 16, 12 and 12 bytes need 68 bytes beyond the header.
  const std::size_t header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * groups.size();
  std::size_t needed = header;
  for (const auto& sid : groups) needed += sid.size();
  return answer(information, length, return_length, needed, [&](BYTE* bytes) {
    auto* list = reinterpret_cast<TOKEN_GROUPS*>(bytes);
    list->GroupCount = static_cast<DWORD>(groups.size());
    std::size_t at = header;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::memcpy(bytes + at, groups[i].data(), groups[i].size());
      // The pointer leads into the caller's own buffer, so the entries are valid only while that
      // buffer stays where it is; a bytewise copy would still point to the old one.
      list->Groups[i].Sid = bytes + at;
      list->Groups[i].Attributes = SE_GROUP_ENABLED;
      at += groups[i].size();
    }
  });
}

BOOL user_of(const token_state& token, void* information, DWORD length, DWORD* return_length) {
  const auto sid = parse_sid(token.account().sid);
  // An account whose SID text does not parse has no user to report. This fails before the size is
  // stored, so the caller's return_length stays untouched.
  if (!sid) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  return answer(information, length, return_length, sizeof(TOKEN_USER) + sid->size(), [&](BYTE* bytes) {
    std::memcpy(bytes + sizeof(TOKEN_USER), sid->data(), sid->size());
    auto* user = reinterpret_cast<TOKEN_USER*>(bytes);
    user->User.Sid = bytes + sizeof(TOKEN_USER);
    user->User.Attributes = 0;
  });
}

template <typename T>
BOOL value_of(T value, void* information, DWORD length, DWORD* return_length) {
  // Copying bytes asks no particular alignment of the caller's buffer.
  return answer(information, length, return_length, sizeof(T),
                [&](BYTE* bytes) { std::memcpy(bytes, &value, sizeof(T)); });
}

// The machine's domain name for its own accounts.
std::string computer_name() {
  wchar_t buffer[64];
  DWORD size = 64;
  // On success size is the length of the name and bounds the string built from the buffer. A
  // failed call or conversion falls back to a fixed name, so callers always get a domain.
  if (!GetComputerNameW(buffer, &size)) return "NORV";
  return standins::utf::to_utf8(std::wstring(buffer, size)).value_or("NORV");
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* result) noexcept {
  if (result == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An injected fault comes before the process handle is looked at, so it also applies to handles
  // that would have failed anyway.
  if (const auto fault = standins::faults::hit(standins::faults::token_open, "OpenProcessToken")) {
    SetLastError(fault->error_or(ERROR_ACCESS_DENIED));
    return FALSE;
  }
  try {
    // The current process takes its token from process_token; another process gets a token_state
    // built anew on each call from its recorded identity.
    if (process == GetCurrentProcess()) {
      *result = standins::tokens::open_handle(
          standins::tokens::process_token(standins::current_account_name()), desired_access);
      return TRUE;
    }
    const auto target = standins::processes::find_process(process);
    // No error is set here; the one left by find_process stands, and a handle that names no
    // process is expected to give ERROR_INVALID_HANDLE.
    if (!target) return FALSE;
    const auto identity = target->state->identity();
    if (!identity) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    const auto caller = standins::effective_account();
    // A caller may open the token of a process under its own account, compared without case; for
    // any other account it must be elevated.
    if (strcasecmp(caller.name.c_str(), identity->account.c_str()) != 0 && !caller.elevated()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    *result = standins::tokens::open_handle(
        std::make_shared<token_state>(identity->account, identity->session, TokenPrimary), desired_access);
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS information_class, void* information,
                         DWORD length, DWORD* return_length) noexcept {
  const auto found = standins::handles::find_shared_as<token_handle>(handle);
  if (!found) return FALSE;
  // return_length is required even for fixed-size classes, because answer writes to it
  // unconditionally.
  if (return_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The right is the one requested when the handle was opened, so a handle opened without
  // TOKEN_QUERY cannot be read, whoever the caller is.
  if ((found->access & TOKEN_QUERY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  try {
    const token_state& token = *found->state;
    switch (information_class) {
      case TokenGroups:
        return groups_of(token, information, length, return_length);
      case TokenUser:
        return user_of(token, information, length, return_length);
      case TokenType:
        return value_of<DWORD>(token.type(), information, length, return_length);
      case TokenSessionId:
        return value_of<DWORD>(token.session(), information, length, return_length);
      case TokenElevation:
        return value_of(TOKEN_ELEVATION{token.account().elevated() ? 1u : 0u}, information, length,
                        return_length);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Changes only the session. Three things must hold in turn: a well-formed request, a handle opened
// with TOKEN_ADJUST_SESSIONID, and a caller running as the system account.
BOOL SetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS information_class, const void* information,
                         DWORD length) noexcept {
  const auto found = standins::handles::find_shared_as<token_handle>(handle);
  if (!found) return FALSE;
  if (information_class != TokenSessionId || information == nullptr || length != sizeof(DWORD)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((found->access & TOKEN_ADJUST_SESSIONID) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  try {
    if (!standins::effective_account().is_system()) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  DWORD session;
  std::memcpy(&session, information, sizeof session);
  // The change is made in the state behind the handle, so whatever else shares that state sees the
  // new session too.
  found->state->set_session(session);
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) noexcept {
  // Eight is the number of value parameters, a tighter limit than the 15 sub-authorities a SID may
  // hold.
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* made = static_cast<BYTE*>(std::calloc(1, sid_size(count)));
  if (made == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  made[0] = kSidRevision;
  made[1] = count;
  std::memcpy(made + 2, authority->Value, 6);
  const DWORD values[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Only the first count values are copied; the others are ignored, whatever the caller passed.
  // The result is released with FreeSid.
  std::memcpy(made + 8, values, 4u * count);
  *sid = made;
  return TRUE;
}

BOOL EqualSid(PSID a, PSID b) noexcept {
  if (a == nullptr || b == nullptr) return FALSE;
  const std::size_t size = sid_size_of(a);
  // Comparing sizes first keeps memcmp within both SIDs: a 12-byte and a 16-byte SID differ
  // without their contents being read. The bytes compared include revision and count.
  return size == sid_size_of(b) && std::memcmp(a, b, size) == 0 ? TRUE : FALSE;
}

void* FreeSid(PSID sid) noexcept {
  std::free(sid);
  return nullptr;
}

DWORD GetLengthSid(PSID sid) noexcept { return sid ? static_cast<DWORD>(sid_size_of(sid)) : 0; }

BOOL ConvertStringSidToSidW(const wchar_t* text, PSID* sid) noexcept {
  if (text == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    const auto utf8 = standins::utf::to_utf8(text);
    const auto parsed = utf8 ? parse_sid(*utf8) : std::nullopt;
    if (!parsed) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The copy comes from LocalAlloc because the caller keeps it after parsed is gone and frees it
    // with LocalFree. LocalAlloc has set the error if it returns null.
    void* copy = LocalAlloc(0, parsed->size());
    if (copy == nullptr) return FALSE;
    std::memcpy(copy, parsed->data(), parsed->size());
    *sid = copy;
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text) noexcept {
  // The count is checked before format_sid uses it to decide how far to read.
  if (sid == nullptr || text == nullptr || static_cast<const BYTE*>(sid)[1] > kMaxSubAuthorities) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    const auto wide = *standins::utf::to_wide(format_sid(static_cast<const BYTE*>(sid)));
    auto* copy = static_cast<wchar_t*>(LocalAlloc(0, (wide.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return FALSE;
    std::wmemcpy(copy, wide.c_str(), wide.size() + 1);
    *text = copy;
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL LookupAccountNameW(const wchar_t* system_name, const wchar_t* account_name, PSID sid,
                        DWORD* sid_size, wchar_t* domain_name, DWORD* domain_size,
                        SID_NAME_USE* use) noexcept {
  if (system_name != nullptr || account_name == nullptr || sid_size == nullptr || domain_size == nullptr || use == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    auto name = standins::utf::to_utf8(account_name).value_or("");
    // Only the part after the last backslash counts: "BUILTIN\Users" is looked up as "Users", and
    // the domain given is not compared.
    if (const auto slash = name.rfind('\\'); slash != std::string::npos) name = name.substr(slash + 1);
    std::string sid_text, domain;
    SID_NAME_USE kind = SidTypeUser;
    // An account without a SID is treated as not found, which lets a known group of that name
    // answer instead.
    if (const auto account = standins::find_account(name); account && !account->sid.empty()) {
      sid_text = account->sid;
      domain = account->is_system() ? "NT AUTHORITY" : computer_name();
      kind = account->is_system() ? SidTypeWellKnownGroup : SidTypeUser;
    } else {
      for (const auto& group : kKnownGroups)
        if (strcasecmp(group.name, name.c_str()) == 0) {
          sid_text = group.sid;
          domain = group.domain;
          kind = group.use;
        }
    }
    const auto binary = sid_text.empty() ? std::nullopt : parse_sid(sid_text);
    if (!binary) {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    const auto wide_domain = standins::utf::to_wide(domain).value_or(L"");
    const auto domain_units = static_cast<DWORD>(wide_domain.size() + 1);
    // Both buffers must fit or neither is filled, and both sizes are reported together. For
    // "Users" that is 16 bytes and 8 characters, as "BUILTIN" needs its terminator; on success the
    // domain size becomes 7, without it.
    if (sid == nullptr || *sid_size < binary->size() || domain_name == nullptr ||
        *domain_size < domain_units) {
      *sid_size = static_cast<DWORD>(binary->size());
      *domain_size = domain_units;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(sid, binary->data(), binary->size());
    std::wmemcpy(domain_name, wide_domain.c_str(), domain_units);
    *sid_size = static_cast<DWORD>(binary->size());
    *domain_size = domain_units - 1;
    *use = kind;
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) noexcept {
  // A request for zero bytes still allocates one, so null from here means that memory ran out.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) noexcept {
  std::free(memory);
  return nullptr;
}

}  // namespace win
