#pragma once
// Known folders and CSIDL folders of the stand-in shell, mapped to folders of the system root.
//
//   machine-wide:  Program Files, Program Files (x86), Common Files, ProgramData, the common
//                  Start Menu, the public desktop, Windows, System32
//   per account:   Users/<name>/ (Desktop, Documents, AppData/Roaming, AppData/Local, ...);
//                  SYSTEM's profile is Windows/System32/config/systemprofile
//
// A null token means the calling process's account. Returned folders are native paths; the
// folder is not created unless the caller asks for it (KF_FLAG_CREATE). Folders made here (and the
// temporary folder with the ones above it) get mode 0755 as the root's layout does, whatever the
// umask.

#include <filesystem>
#include <string>

#include "win/types.h"

namespace win {

enum class KnownFolder : std::uint32_t {
  ProgramFiles,
  ProgramFilesX86,
  ProgramFilesCommon,
  ProgramData,
  CommonStartMenu,
  CommonPrograms,
  PublicDesktop,
  Windows,
  System,
  SystemApps,
  Profile,
  Desktop,
  Documents,
  RoamingAppData,
  LocalAppData,
  Programs,
  UserPinned,
  ApplicationShortcuts,
};

struct KNOWNFOLDERID {
  KnownFolder id;
  friend bool operator==(const KNOWNFOLDERID&, const KNOWNFOLDERID&) = default;
};
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles{KnownFolder::ProgramFiles};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX64{KnownFolder::ProgramFiles};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX86{KnownFolder::ProgramFilesX86};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommon{KnownFolder::ProgramFilesCommon};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData{KnownFolder::ProgramData};
inline constexpr KNOWNFOLDERID FOLDERID_CommonStartMenu{KnownFolder::CommonStartMenu};
inline constexpr KNOWNFOLDERID FOLDERID_CommonPrograms{KnownFolder::CommonPrograms};
inline constexpr KNOWNFOLDERID FOLDERID_PublicDesktop{KnownFolder::PublicDesktop};
inline constexpr KNOWNFOLDERID FOLDERID_Windows{KnownFolder::Windows};
inline constexpr KNOWNFOLDERID FOLDERID_System{KnownFolder::System};
inline constexpr KNOWNFOLDERID FOLDERID_SystemApps{KnownFolder::SystemApps};
inline constexpr KNOWNFOLDERID FOLDERID_Profile{KnownFolder::Profile};
inline constexpr KNOWNFOLDERID FOLDERID_Desktop{KnownFolder::Desktop};
inline constexpr KNOWNFOLDERID FOLDERID_Documents{KnownFolder::Documents};
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData{KnownFolder::RoamingAppData};
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData{KnownFolder::LocalAppData};
inline constexpr KNOWNFOLDERID FOLDERID_Programs{KnownFolder::Programs};
inline constexpr KNOWNFOLDERID FOLDERID_UserPinned{KnownFolder::UserPinned};
inline constexpr KNOWNFOLDERID FOLDERID_ApplicationShortcuts{KnownFolder::ApplicationShortcuts};

inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;

// S_OK and a CoTaskMemAlloc'ed path in *path, else an HRESULT and *path null. The fault point
// "knownfolder" (standins/faults.h), matched on the id's name ("RoamingAppData"), gives its
// HRESULT instead.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, wchar_t** path);
void CoTaskMemFree(void* memory) noexcept;

// CSIDL values the system asks for.
inline constexpr int CSIDL_PERSONAL = 0x05;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_WINDOWS = 0x24;
inline constexpr int CSIDL_SYSTEM = 0x25;
inline constexpr int CSIDL_PROGRAM_FILES = 0x26;

// An item identifier list: here the folder's path in task memory; CoTaskMemFree releases it.
struct ITEMIDLIST;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;

HRESULT SHGetSpecialFolderLocation(HWND owner, int csidl, PIDLIST_ABSOLUTE* list);
// Copies the list's path into `path` (at least MAX_PATH = 260 wide characters); FALSE when the
// path does not fit in 260 UTF-16 units.
BOOL SHGetPathFromIDListW(PIDLIST_ABSOLUTE list, wchar_t* path);

// The caller's temporary folder with a trailing separator (created when missing); 0 on failure.
// Returns the length without the NUL, or the size needed when `size` is too small.
DWORD GetTempPathW(DWORD size, wchar_t* buffer);

inline constexpr DWORD MAX_PATH = 260;

}  // namespace win

namespace standins {

// The folder a known folder stands for, for a named account.
std::filesystem::path known_folder_path(win::KnownFolder id, const std::string& account);

// The profile folder of an account: Users/<name>, or SYSTEM's profile.
std::filesystem::path profile_folder(const std::string& account);

// The temporary folder of an account (SYSTEM: Windows/Temp), created when missing, the root first
// when that is missing (root::ensure_made: another account's root is refused, std::runtime_error).
std::filesystem::path temp_folder(const std::string& account);

}  // namespace standins
