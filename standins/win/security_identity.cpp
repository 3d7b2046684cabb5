#include "win/security_identity.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/current_account.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/system_info.h"

namespace win {
namespace {

constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 15;

// The binary SID layout: revision, count, 6-byte authority, then 32-bit sub-authorities.
constexpr std::size_t sid_size(std::size_t sub_authorities) { return 8 + 4 * sub_authorities; }

std::size_t sid_size_of(const void* sid) { return sid_size(static_cast<const BYTE*>(sid)[1]); }

// "S-1-5-32-544" as binary; nothing for text that is not a SID.
std::optional<std::vector<BYTE>> parse_sid(const std::string& text) {
  if (text.rfind("S-1-", 0) != 0) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::size_t at = 4;
  while (at <= text.size()) {
    std::size_t end = text.find('-', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 12)
      return std::nullopt;
    numbers.push_back(std::stoull(part));
    at = end + 1;
  }
  if (numbers.size() < 2 || numbers.size() - 1 > kMaxSubAuthorities || numbers[0] >= (1ull << 48))
    return std::nullopt;
  std::vector<BYTE> sid(sid_size(numbers.size() - 1));
  sid[0] = kSidRevision;
  sid[1] = static_cast<BYTE>(numbers.size() - 1);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(numbers[0] >> (8 * (5 - i)));
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFu) return std::nullopt;
    const auto value = static_cast<DWORD>(numbers[i]);
    std::memcpy(sid.data() + 8 + 4 * (i - 1), &value, 4);
  }
  return sid;
}

bool same_account(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The process token: the account's group SIDs in the order machine.json lists them.
class token : public standins::handles::object {
 public:
  std::vector<std::vector<BYTE>> groups;
};

std::vector<std::vector<BYTE>> groups_of(const std::string& account) {
  std::vector<std::vector<BYTE>> groups;
  std::ifstream in(standins::root::system_folder() / "machine.json");
  if (!in) return groups;
  const auto machine = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!machine.is_object() || !machine.contains("accounts") || !machine["accounts"].is_array()) return groups;
  for (const auto& entry : machine["accounts"]) {
    if (!entry.is_object() || !entry.value("name", nlohmann::json()).is_string()) continue;
    if (!same_account(entry["name"].get<std::string>(), account)) continue;
    if (!entry.contains("groups") || !entry["groups"].is_array()) break;
    for (const auto& group : entry["groups"])
      if (group.is_string())
        if (auto sid = parse_sid(group.get<std::string>())) groups.push_back(std::move(*sid));
    break;
  }
  return groups;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* result) noexcept {
  if (result == nullptr || process != GetCurrentProcess() || (desired_access & ~TOKEN_QUERY) != 0) {
    SetLastError(process != GetCurrentProcess() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const auto fault = standins::faults::hit(standins::faults::token_open, "OpenProcessToken")) {
    SetLastError(fault->error_or(ERROR_ACCESS_DENIED));
    return FALSE;
  }
  try {
    auto made = std::make_unique<token>();
    made->groups = groups_of(standins::current_account_name());
    *result = standins::handles::insert(std::move(made));
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS information_class, void* information,
                         DWORD length, DWORD* return_length) noexcept {
  const token* t = standins::handles::find_as<token>(handle);
  if (!t) return FALSE;
  if (information_class != TokenGroups || return_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::size_t header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * t->groups.size();
  std::size_t needed = header;
  for (const auto& sid : t->groups) needed += sid.size();
  *return_length = static_cast<DWORD>(needed);
  if (information == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* bytes = static_cast<BYTE*>(information);
  auto* groups = static_cast<TOKEN_GROUPS*>(information);
  groups->GroupCount = static_cast<DWORD>(t->groups.size());
  std::size_t at = header;
  for (std::size_t i = 0; i < t->groups.size(); ++i) {
    std::memcpy(bytes + at, t->groups[i].data(), t->groups[i].size());
    groups->Groups[i].Sid = bytes + at;
    groups->Groups[i].Attributes = SE_GROUP_ENABLED;
    at += t->groups[i].size();
  }
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) noexcept {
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
  std::memcpy(made + 8, values, 4u * count);
  *sid = made;
  return TRUE;
}

BOOL EqualSid(PSID a, PSID b) noexcept {
  if (a == nullptr || b == nullptr) return FALSE;
  const std::size_t size = sid_size_of(a);
  return size == sid_size_of(b) && std::memcmp(a, b, size) == 0 ? TRUE : FALSE;
}

void* FreeSid(PSID sid) noexcept {
  std::free(sid);
  return nullptr;
}

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) noexcept {
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) noexcept {
  std::free(memory);
  return nullptr;
}

}  // namespace win

namespace win {

BOOL LookupAccountNameW(LPCWSTR system_name, LPCWSTR account_name, PSID sid, DWORD* sid_size_in_out,
                        LPWSTR domain, DWORD* domain_size_in_out, SID_NAME_USE* use) noexcept {
  if (system_name != nullptr || account_name == nullptr || sid_size_in_out == nullptr ||
      domain_size_in_out == nullptr || use == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    const auto name = standins::utf::to_utf8(account_name);
    const auto account = name ? standins::find_account(*name) : std::nullopt;
    const auto binary = account ? parse_sid(account->sid) : std::nullopt;
    if (!binary) {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    // Accounts of kind "system" belong to NT AUTHORITY; users to the machine itself.
    std::wstring domain_name = L"NT AUTHORITY";
    if (account->kind != "system") {
      wchar_t computer[16];
      DWORD size = 16;
      domain_name = GetComputerNameW(computer, &size) ? std::wstring(computer, size) : L"WORKGROUP";
    }
    const auto sid_bytes = static_cast<DWORD>(binary->size());
    const auto domain_chars = static_cast<DWORD>(domain_name.size() + 1);
    if (sid == nullptr || domain == nullptr || *sid_size_in_out < sid_bytes || *domain_size_in_out < domain_chars) {
      *sid_size_in_out = sid_bytes;
      *domain_size_in_out = domain_chars;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(sid, binary->data(), binary->size());
    std::wmemcpy(domain, domain_name.c_str(), domain_chars);
    *sid_size_in_out = sid_bytes;
    *domain_size_in_out = domain_chars - 1;
    *use = account->kind == "system" ? SidTypeWellKnownGroup : SidTypeUser;
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

}  // namespace win
