#pragma once
// Shell file operations of the stand-in platform: SHFileOperationW's copy and delete, the two the
// plug-in installer asks for, always silent (no dialog exists here).
//
// pFrom (and pTo) are lists of paths, each ended by a NUL, the list by a second NUL. Paths are
// Windows text or native paths of the system root (both pass standins::path::from_windows). A
// source whose last element is "*" names every entry of its folder.
//
// FO_COPY copies each source (a file, or a folder with everything below it) into the folder pTo,
// which is created with its parents when missing. Links are copied as links, never followed;
// files and the folders the copy makes keep their source's mode whatever the umask (read-only
// stays read-only); existing files are overwritten. FO_DELETE
// removes each source for good, folders with all they hold. The answer is 0, or the Windows error
// of the first failure (ERROR_FILE_NOT_FOUND for a missing source); nothing is rolled back.
//
// Fault points (standins/faults.h): "file.share" on each file a copy writes and "file.delete" on
// each path a delete removes make that step fail (32 unless the armed fault names another error). Any thread.

#include "win/types.h"

namespace win {

using FILEOP_FLAGS = unsigned short;

inline constexpr UINT FO_MOVE = 1;
inline constexpr UINT FO_COPY = 2;
inline constexpr UINT FO_DELETE = 3;

inline constexpr FILEOP_FLAGS FOF_SILENT = 0x0004;
inline constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x0010;
inline constexpr FILEOP_FLAGS FOF_NOCONFIRMMKDIR = 0x0200;
inline constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  const wchar_t* pFrom;
  const wchar_t* pTo;
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  void* hNameMappings;
  const wchar_t* lpszProgressTitle;
};

// FO_COPY and FO_DELETE; any other operation gives ERROR_INVALID_PARAMETER.
int SHFileOperationW(SHFILEOPSTRUCTW* operation) noexcept;

}  // namespace win
