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
#include "win/known_folders.h"
#include "win/last_error.h"
#include "win/user_tokens.h"

extern char** environ;

namespace win {
namespace {

// One block in malloc'ed memory from wide entries.
LPWSTR make_block(const std::vector<std::wstring>& entries) {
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

// The Windows view of an account's environment, as native paths.
std::vector<std::pair<std::string, std::string>> windows_view(const std::string& account,
                                                              std::uint32_t session) {
  using standins::known_folder_path;
  const auto root = standins::root::path();
  const auto folder = [&](KnownFolder id) { return known_folder_path(id, account).native(); };
  std::vector<std::pair<std::string, std::string>> view = {
      {"ALLUSERSPROFILE", folder(KnownFolder::ProgramData)},
      {"APPDATA", folder(KnownFolder::RoamingAppData)},
      {"CommonProgramFiles", folder(KnownFolder::ProgramFilesCommon)},
      {"LOCALAPPDATA", folder(KnownFolder::LocalAppData)},
      {"ProgramData", folder(KnownFolder::ProgramData)},
      {"ProgramFiles", folder(KnownFolder::ProgramFiles)},
      {"ProgramFiles(x86)", folder(KnownFolder::ProgramFilesX86)},
      {"ProgramW6432", folder(KnownFolder::ProgramFiles)},
      {"PUBLIC", (root / "Users" / "Public").native()},
      {"SystemDrive", root.native()},
      {"SystemRoot", folder(KnownFolder::Windows)},
      {"TEMP", standins::temp_folder(account).native()},
      {"TMP", standins::temp_folder(account).native()},
      {"USERNAME", account},
      {"USERPROFILE", folder(KnownFolder::Profile)},
      {"windir", folder(KnownFolder::Windows)},
  };
  const char* path = std::getenv("PATH");
  view.emplace_back("PATH", path ? path : "/usr/bin:/bin");
  view.emplace_back("NORV_SYSTEM_ROOT", root.native());
  view.emplace_back("NORV_IDENTITY", account);
  view.emplace_back("NORV_SESSION", std::to_string(session));
  return view;
}

}  // namespace

LPWSTR GetEnvironmentStringsW() {
  try {
    std::vector<std::wstring> entries;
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
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : windows_view(account, session))
      if (auto wide = standins::utf::to_wide(name + "=" + value)) entries.push_back(std::move(*wide));
    *block = make_block(entries);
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
