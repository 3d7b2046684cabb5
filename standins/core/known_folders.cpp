/*
 * Maps Windows known folders, CSIDL numbers and the temp folder to paths below the system root,
 * for the account in effect. known_folder_path() holds the one table of locations and creates
 * nothing; the win functions add fault points, folder creation, wide-character conversion and
 * Windows error codes around it. SHGetSpecialFolderLocation() goes through SHGetKnownFolderPath(),
 * and its list is meant for SHGetPathFromIDListW(). Paths and lists handed out are task memory,
 * which the caller releases with CoTaskMemFree().
 */
#include "win/known_folders.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "standins/current_account.h"
#include "standins/faults.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace standins {

std::filesystem::path profile_folder(const std::string& account) {
  // The system account has its profile under the Windows folder, not among the users' folders.
  if (account == kSystemAccount)
    return root::path() / "Windows" / "System32" / "config" / "systemprofile";
  return root::users_folder() / account;
}

std::filesystem::path known_folder_path(win::KnownFolder id, const std::string& account) {
  using win::KnownFolder;
  const auto root = root::path();
  const auto profile = profile_folder(account);
  const auto roaming = profile / "AppData" / "Roaming";
  switch (id) {
    case KnownFolder::ProgramFiles: return root / "Program Files";
    case KnownFolder::ProgramFilesX86: return root / "Program Files (x86)";
    case KnownFolder::ProgramFilesCommon: return root / "Program Files" / "Common Files";
    case KnownFolder::ProgramData: return root / "ProgramData";
    case KnownFolder::CommonStartMenu:
      return root / "ProgramData" / "Microsoft" / "Windows" / "Start Menu";
    case KnownFolder::CommonPrograms:
      return root / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    case KnownFolder::PublicDesktop: return root / "Users" / "Public" / "Desktop";
    case KnownFolder::Windows: return root / "Windows";
    case KnownFolder::System: return root / "Windows" / "System32";
    case KnownFolder::SystemApps: return root / "Windows" / "SystemApps";
    case KnownFolder::Profile: return profile;
    case KnownFolder::Desktop: return profile / "Desktop";
    case KnownFolder::Documents: return profile / "Documents";
    case KnownFolder::RoamingAppData: return roaming;
    case KnownFolder::LocalAppData: return profile / "AppData" / "Local";
    case KnownFolder::Programs:
      return roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    case KnownFolder::UserPinned:
      return roaming / "Microsoft" / "Internet Explorer" / "Quick Launch" / "User Pinned";
    case KnownFolder::ApplicationShortcuts:
      return profile / "AppData" / "Local" / "Microsoft" / "Windows" / "Application Shortcuts";
  }
  // Reached only by an id outside the switch; SHGetKnownFolderPath() turns the empty path into
  // E_FAIL.
  return {};
}

std::filesystem::path temp_folder(const std::string& account) {
  // A missing root is made where every root is made, judged as it is made; then the folder, as
  // the layout makes every folder of the root: 0755, whatever the umask.
  const auto root = root::ensure_made();
  // The system account uses Windows/Temp rather than a folder in its own profile; other accounts
  // get AppData/Local/Temp.
  const auto folder = account == kSystemAccount
                          ? root / "Windows" / "Temp"
                          : known_folder_path(win::KnownFolder::LocalAppData, account) / "Temp";
  layout::create_folders(folder);
  return folder;
}

}  // namespace standins

namespace win {
namespace {

// The name a folder id goes by (FOLDERID_<name>), which the "knownfolder" fault point matches.
const char* folder_name(KnownFolder id) {
  switch (id) {
    case KnownFolder::ProgramFiles:
      return "ProgramFiles";
    case KnownFolder::ProgramFilesX86:
      return "ProgramFilesX86";
    case KnownFolder::ProgramFilesCommon:
      return "ProgramFilesCommon";
    case KnownFolder::ProgramData:
      return "ProgramData";
    case KnownFolder::CommonStartMenu:
      return "CommonStartMenu";
    case KnownFolder::CommonPrograms:
      return "CommonPrograms";
    case KnownFolder::PublicDesktop:
      return "PublicDesktop";
    case KnownFolder::Windows:
      return "Windows";
    case KnownFolder::System:
      return "System";
    case KnownFolder::SystemApps:
      return "SystemApps";
    case KnownFolder::Profile:
      return "Profile";
    case KnownFolder::Desktop:
      return "Desktop";
    case KnownFolder::Documents:
      return "Documents";
    case KnownFolder::RoamingAppData:
      return "RoamingAppData";
    case KnownFolder::LocalAppData:
      return "LocalAppData";
    case KnownFolder::Programs:
      return "Programs";
    case KnownFolder::UserPinned:
      return "UserPinned";
    case KnownFolder::ApplicationShortcuts:
      return "ApplicationShortcuts";
  }
  return "";
}

// A copy of `text` in memory that CoTaskMemFree releases.
wchar_t* co_task_copy(const std::wstring& text) {
  // The extra element holds the terminating null. The memory must come from malloc because
  // CoTaskMemFree() hands it to free().
  auto* memory = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
  if (memory) std::wmemcpy(memory, text.c_str(), text.size() + 1);
  return memory;
}

}  // namespace

// The token is ignored: the account is the one in effect for the caller. *path is cleared before
// any other work, so after a failure it is null and there is nothing to release.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE /*token*/, wchar_t** path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  // An armed fault ends the call before any folder is created. A spec without an error of its own
  // gives E_FAIL.
  if (const auto fault = standins::faults::hit(standins::faults::knownfolder, folder_name(id.id)))
    return static_cast<HRESULT>(fault->error_or(static_cast<std::uint32_t>(E_FAIL)));
  try {
    const auto folder = standins::known_folder_path(id.id, standins::effective_account_name());
    if (folder.empty()) return E_FAIL;
    // Without this flag the path is returned whether or not the folder exists.
    if (flags & KF_FLAG_CREATE) {
      standins::root::ensure_made();  // a missing root is made there alone, judged as it is made
      standins::layout::create_folders(folder);
    }
    const auto wide = standins::utf::to_wide(folder.native());
    if (!wide) return E_FAIL;
    *path = co_task_copy(*wide);
    return *path ? S_OK : E_OUTOFMEMORY;
  } catch (const std::filesystem::filesystem_error&) {
    // Every filesystem_error is reported as access denied, whatever its own code. This handler
    // must stand before the catch-all, which would otherwise take it too.
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  } catch (...) {
    return E_FAIL;
  }
}

void CoTaskMemFree(void* memory) noexcept { std::free(memory); }

// Translates the CSIDL to a known folder and asks SHGetKnownFolderPath() with no flags, so nothing
// is created and the "knownfolder" fault point applies here as well. A CSIDL outside the switch is
// refused before that call.
HRESULT SHGetSpecialFolderLocation(HWND /*owner*/, int csidl, PIDLIST_ABSOLUTE* list) {
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  KnownFolder id;
  switch (csidl) {
    case CSIDL_PERSONAL: id = KnownFolder::Documents; break;
    case CSIDL_DESKTOPDIRECTORY: id = KnownFolder::Desktop; break;
    case CSIDL_APPDATA: id = KnownFolder::RoamingAppData; break;
    case CSIDL_LOCAL_APPDATA: id = KnownFolder::LocalAppData; break;
    case CSIDL_COMMON_APPDATA: id = KnownFolder::ProgramData; break;
    case CSIDL_WINDOWS: id = KnownFolder::Windows; break;
    case CSIDL_SYSTEM: id = KnownFolder::System; break;
    case CSIDL_PROGRAM_FILES: id = KnownFolder::ProgramFiles; break;
    default: return E_INVALIDARG;
  }
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(KNOWNFOLDERID{id}, 0, nullptr, &path);
  // On failure path is still null, so there is nothing to free.
  if (FAILED(hr)) return hr;
  // The item list is the path itself in task memory, so CoTaskMemFree releases it.
  *list = reinterpret_cast<PIDLIST_ABSOLUTE>(path);
  return S_OK;
}

// Accepts only lists made by SHGetSpecialFolderLocation(), since it reads the pointer as a
// null-terminated wide string. The caller's buffer must have room for MAX_PATH elements.
BOOL SHGetPathFromIDListW(PIDLIST_ABSOLUTE list, wchar_t* path) {
  if (list == nullptr || path == nullptr) return FALSE;
  const std::wstring_view folder(reinterpret_cast<const wchar_t*>(list));
  // A path of MAX_PATH - 1 units is the longest accepted, which leaves one place for the
  // terminating null.
  if (standins::utf::utf16_units(folder) >= MAX_PATH) {
    path[0] = L'\0';
    return FALSE;
  }
  std::wmemcpy(path, folder.data(), folder.size());
  path[folder.size()] = L'\0';
  return TRUE;
}

// Returns 0 on failure, with the cause in the last error. The temp folder is created even when the
// caller only asks for the size.
DWORD GetTempPathW(DWORD size, wchar_t* buffer) {
  try {
    auto wide = standins::utf::to_wide(
        standins::temp_folder(standins::effective_account_name()).native() + "/");
    if (!wide) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // The needed size counts the terminating null, but the length returned after a copy does not.
    // For a path of 20 characters, a size of 20 returns 21 and writes nothing, while a size of 21
    // copies the path and returns 20.
    if (buffer == nullptr || size < wide->size() + 1) return static_cast<DWORD>(wide->size() + 1);
    std::wmemcpy(buffer, wide->c_str(), wide->size() + 1);
    return static_cast<DWORD>(wide->size());
  } catch (...) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
}

}  // namespace win
