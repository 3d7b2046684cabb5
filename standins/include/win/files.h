#pragma once
// File handles of the stand-in platform: the subset that renames by handle, and the whole-file
// functions (copy, delete, existence) of the plug-in installer.
//
// CreateFileW with OPEN_EXISTING gives a handle on the object itself (an O_PATH descriptor): it
// examines and renames, it does not read or write data. CREATE_NEW with GENERIC_WRITE creates a
// new file for writing (never through a link, ERROR_FILE_EXISTS when the name is taken), readable
// and writable by its owner alone; stand-ins that write data (process dumps) take its descriptor. FILE_FLAG_OPEN_REPARSE_POINT
// opens a symbolic link itself instead of its target; a folder needs FILE_FLAG_BACKUP_SEMANTICS.
// Share modes are not enforced: the fault point "file.share" stands for a file another process
// holds (an open asking for write or delete access fails with ERROR_SHARING_VIOLATION), and
// "file.rename" for a rename refused the same way (standins/faults.h). Paths are native; file names are wide
// (wchar_t) text. Thread-safe.

#include <cstddef>

#include "win/handles.h"
#include "win/types.h"

namespace win {

using BOOLEAN = unsigned char;

inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD OPEN_EXISTING = 3;

inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x0001;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x0010;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x0080;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x0400;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

enum FILE_INFO_BY_HANDLE_CLASS { FileRenameInfo = 3 };

// A rename request: FileName holds FileNameLength bytes of wide text (no terminator), the full
// target path. RootDirectory must be null.
struct FILE_RENAME_INFO {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  wchar_t FileName[1];
};

HANDLE CreateFileW(const wchar_t* file_name, DWORD desired_access, DWORD share_mode,
                   void* security_attributes, DWORD creation_disposition, DWORD flags_and_attributes,
                   HANDLE template_file) noexcept;

// Attributes (a symbolic link is REPARSE_POINT, plus DIRECTORY when it points to a folder;
// read-only is a clear owner-write bit), size, link count, inode as the file index, device as
// the volume serial, times in 100 ns ticks since 1601.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) noexcept;

// FileRenameInfo only: moves the object the handle was opened on, after checking that its name
// still names it. An existing target is replaced only with ReplaceIfExists (else
// ERROR_ALREADY_EXISTS).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information_class, void* information,
                                DWORD size) noexcept;

// Copies a file's bytes and mode (a read-only source gives a read-only copy). An existing target
// is replaced unless `fail_if_exists` (then ERROR_FILE_EXISTS); a read-only or folder target gives
// ERROR_ACCESS_DENIED; no folder is created (a missing one gives ERROR_PATH_NOT_FOUND). The
// fault point "file.share", matched on the target, stands for a target another process holds.
BOOL CopyFileW(const wchar_t* existing_file, const wchar_t* new_file, BOOL fail_if_exists) noexcept;

// Deletes a file (not a folder: ERROR_ACCESS_DENIED). A read-only file gives ERROR_ACCESS_DENIED,
// a missing one ERROR_FILE_NOT_FOUND. The fault point "file.delete", matched on the path, refuses
// the deletion (32 unless the armed fault names another error).
BOOL DeleteFileW(const wchar_t* file_name) noexcept;

// Whether any object (file, folder, link target) exists at the path.
BOOL PathFileExistsW(const wchar_t* path) noexcept;

}  // namespace win

namespace standins::files {

// The descriptor behind a handle of CreateFileW, or -1 (with ERROR_INVALID_HANDLE) for anything
// else. It stays owned by the handle.
int descriptor_of(win::HANDLE file) noexcept;

}  // namespace standins::files
