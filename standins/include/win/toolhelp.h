#pragma once
// Process snapshots of the stand-in platform (Tool Help): every process of the system in process
// id order. A process's szExeFile is the file name of its executable (/proc/<pid>/exe, without a
// " (deleted)" mark), or, where that link cannot be read, the file name in its argv[0]; kernel
// threads are left out. The short kernel name (comm) is never used: it stops at 15 bytes.
// Snapshots live in the handle table; one snapshot is walked by one thread at a time.

#include "win/handles.h"
#include "win/types.h"

namespace win {

using ULONG_PTR = std::uintptr_t;

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x1;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x8;
inline constexpr DWORD TH32CS_SNAPALL = 0xF;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;

// Names are wide text of up to 259 characters; dwSize must hold sizeof(PROCESSENTRY32W).
struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  wchar_t szExeFile[260];
};

// A snapshot of the processes (the flags must include TH32CS_SNAPPROCESS; the id is ignored for
// processes, as on Windows).
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// The first, then each next process; FALSE with ERROR_NO_MORE_FILES after the last.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace win
