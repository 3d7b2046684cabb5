/*
 * Expands %NAME% references against a Windows view of the environment: the process's own
 * variables, overlaid with folder and user variables worked out from the root and the current
 * account. Lookup and expansion both build the map afresh, keyed by folded names, so a changed
 * variable shows at the next call. The Win32 entry point adds the buffer and size rules on top.
 */
#include "win/environment_strings.h"

#include <unistd.h>

#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <map>

#include "standins/current_account.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/known_folders.h"
#include "win/last_error.h"

namespace standins {
namespace {

// Names fold to ASCII upper case, as Windows compares them.
std::wstring fold(std::wstring_view name) {
  std::wstring folded(name);
  for (auto& c : folded)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return folded;
}

std::wstring wide(const std::filesystem::path& folder) {
  return utf::to_wide(folder.native()).value_or(std::wstring());
}

using Variables = std::map<std::wstring, std::wstring>;

// Entries that do not convert to wide text are left out. When two names differ only in case, the
// later one in environ wins.
void add_process_environment(Variables& variables) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const auto name = utf::to_wide(text.substr(0, equals));
    const auto value = utf::to_wide(text.substr(equals + 1));
    if (name && value) variables[fold(*name)] = *value;
  }
}

void add_windows_variables(Variables& variables) {
  // Uses the current account, not the effective one, so a name set for the calling thread does not
  // change these variables.
  for (const auto& [name, value] : windows_variables(current_account_name())) variables[fold(name)] = value;
}

Variables windows_environment() {
  Variables variables;
  add_process_environment(variables);
  // Must come second: it overwrites entries with the same folded name, so a ProgramFiles set in
  // the process cannot hide the root's folder.
  add_windows_variables(variables);
  return variables;
}

}  // namespace

std::vector<std::pair<std::wstring, std::wstring>> windows_variables(const std::string& account) {
  using win::KnownFolder;
  const auto root = root::path();
  const auto folder = [&](KnownFolder id) { return wide(known_folder_path(id, account)); };
  const std::wstring program_files = folder(KnownFolder::ProgramFiles);
  const std::wstring program_files_x86 = folder(KnownFolder::ProgramFilesX86);
  const std::wstring program_data = folder(KnownFolder::ProgramData);
  const std::wstring windows = folder(KnownFolder::Windows);
  // The system account's temporary folder lies under Windows, any other account's under its own
  // local application data.
  const std::wstring temp =
      account == kSystemAccount ? windows + L"/Temp" : folder(KnownFolder::LocalAppData) + L"/Temp";
  return {
      {L"ProgramFiles", program_files},
      {L"ProgramW6432", program_files},
      {L"ProgramFiles(x86)", program_files_x86},
      {L"CommonProgramFiles", folder(KnownFolder::ProgramFilesCommon)},
      {L"CommonProgramW6432", folder(KnownFolder::ProgramFilesCommon)},
      {L"CommonProgramFiles(x86)", program_files_x86 + L"/Common Files"},
      {L"ProgramData", program_data},
      {L"ALLUSERSPROFILE", program_data},
      {L"PUBLIC", wide(root / "Users" / "Public")},
      {L"SystemRoot", windows},
      {L"windir", windows},
      {L"SystemDrive", wide(root)},
      {L"USERPROFILE", wide(profile_folder(account))},
      {L"APPDATA", folder(KnownFolder::RoamingAppData)},
      {L"LOCALAPPDATA", folder(KnownFolder::LocalAppData)},
      {L"TEMP", temp},
      {L"TMP", temp},
      {L"USERNAME", utf::to_wide(account).value_or(std::wstring())},
  };
}

std::optional<std::wstring> windows_environment_variable(std::wstring_view name) {
  const Variables variables = windows_environment();
  const auto found = variables.find(fold(name));
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

std::wstring expand_environment_strings(std::wstring_view source) {
  const Variables variables = windows_environment();
  std::wstring out;
  std::size_t at = 0;
  while (at < source.size()) {
    const std::size_t open = source.find(L'%', at);
    if (open == std::wstring_view::npos) break;
    const std::size_t close = source.find(L'%', open + 1);
    // Without a closing percent sign the rest is literal: the loop ends and the tail is appended
    // below, so "100%" comes out unchanged.
    if (close == std::wstring_view::npos) break;
    out.append(source.substr(at, open - at));
    const auto found = variables.find(fold(source.substr(open + 1, close - open - 1)));
    // An empty name (%%) or an unknown one is copied with both its percent signs.
    if (close > open + 1 && found != variables.end())
      out += found->second;
    else
      out.append(source.substr(open, close - open + 1));
    // The closing sign is used up even when the name was unknown. In a%NoSuch%USERNAME% the first
    // pair encloses NoSuch, the last sign has no partner, and the text stays as it is. Inserted
    // values are not scanned again.
    at = close + 1;
  }
  out.append(source.substr(at));
  return out;
}

}  // namespace standins

namespace win {

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring expanded = standins::expand_environment_strings(source);
  // Counted in UTF-16 units plus the NUL, as Windows callers expect, although one wchar_t here can
  // hold a character that takes two units.
  const auto needed = static_cast<DWORD>(standins::utf::utf16_units(expanded) + 1);
  // A short buffer is left untouched and the caller gets the size to retry with.
  if (destination == nullptr || needed > size) return needed;
  // A text never has more wchar_t than UTF-16 units, so a buffer that passed the check has room
  // for it and its NUL.
  std::wmemcpy(destination, expanded.c_str(), expanded.size() + 1);
  return needed;
}

}  // namespace win
