/*
 * Builds environment blocks, runs of null-terminated wide strings closed by one more null, from
 * this process's own variables or for the account behind a token. Both builders collect entries in
 * a vector and pass them to make_block, which lays them out in one malloc'ed piece. The caller
 * owns that piece and gives it back through the matching free function.
 */
#include "win/environment.h"

#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "standins/identity.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "token_state.h"
#include "win/environment_strings.h"
#include "win/last_error.h"
#include "win/user_tokens.h"

extern char** environ;

namespace win {
namespace {

// One block in malloc'ed memory from wide entries.
LPWSTR make_block(const std::vector<std::wstring>& entries) {
  // Starts at one for the closing null, then adds each entry with its own null: "A=1" and "B=22"
  // need 1 + 4 + 5 = 10 characters. With no entries the block is a single null.
  std::size_t characters = 1;
  for (const auto& e : entries) characters += e.size() + 1;
  auto* block = static_cast<wchar_t*>(std::malloc(characters * sizeof(wchar_t)));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  wchar_t* at = block;
  for (const auto& e : entries) {
    std::wmemcpy(at, e.c_str(), e.size() + 1);
    at += e.size() + 1;
  }
  *at = L'\0';
  return block;
}

// The Windows view of an account's environment (native paths) and what our processes need.
std::vector<std::wstring> user_entries(const std::string& account, std::uint32_t session) {
  // The account's Windows variables come first and ours are appended, with no search for an
  // earlier entry of the same name.
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : standins::windows_variables(account)) entries.push_back(name + L"=" + value);
  const char* path = std::getenv("PATH");
  const std::pair<std::string, std::string> ours[] = {
      {"PATH", path ? path : "/usr/bin:/bin"},
      {"NORV_SYSTEM_ROOT", standins::root::path().native()},
      {"NORV_IDENTITY", account},
      {"NORV_SESSION", std::to_string(session)},
  };
  // An entry whose text cannot be converted is left out, and the rest still go in.
  for (const auto& [name, value] : ours)
    if (auto wide = standins::utf::to_wide(name + "=" + value)) entries.push_back(std::move(*wide));
  return entries;
}

}  // namespace

LPWSTR GetEnvironmentStringsW() {
  try {
    std::vector<std::wstring> entries;
    // environ itself can be null, for instance after clearenv, which gives an empty block.
    for (char** entry = environ; entry && *entry; ++entry)
      if (auto wide = standins::utf::to_wide(*entry)) entries.push_back(std::move(*wide));
    return make_block(entries);
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL FreeEnvironmentStringsW(LPWSTR block) {
  std::free(block);
  return TRUE;
}

BOOL CreateEnvironmentBlock(void** block, HANDLE token, BOOL inherit) {
  if (block == nullptr || inherit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::string account;
    std::uint32_t session;
    // A null token stands for the caller's effective identity and is not an error.
    if (token == nullptr) {
      const auto effective = standins::tokens::effective_token();
      account = effective->account_name();
      session = effective->session();
    } else {
      const auto identity = standins::identity_of_token(token);
      if (!identity) return FALSE;  // ERROR_INVALID_HANDLE
      account = identity->account;
      session = identity->session;
    }
    *block = make_block(user_entries(account, session));
    // When this is null, make_block has already set the last error.
    return *block != nullptr;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL DestroyEnvironmentBlock(void* block) {
  std::free(block);
  return TRUE;
}

}  // namespace win
