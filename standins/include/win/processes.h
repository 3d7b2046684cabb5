#pragma once
// Processes of the stand-in platform: starting them from one command-line text, their exit
// codes, opening and ending them by id, and what is known of them (image path, times, session).
//
// CreateProcessW splits its command line by the rules of CommandLineToArgvW (win/command_line.h);
// the first element is Windows path text, converted into the system root and looked up in the
// working folder, then in Windows/System32, each also with ".exe". Callers that hold an argument
// list use standins::spawn (standins/spawn.h), which never re-splits an argument. Either way a
// child:
//   - gets NORV_SYSTEM_ROOT and a fresh NORV_EXIT_CODE_FILE, through which our programs hand back
//     their full 32-bit exit code (standins/exit_code.h);
//   - inherits only the standard streams it is given (STARTF_USESTDHANDLES, and when an
//     attribute list carries a handle list, only handles in that list); the rest of the caller's
//     descriptors stay behind;
//   - when DETACHED_PROCESS, starts a session of its own with /dev/null for streams not given;
//   - is watched through a pidfd, so its id stays ours until it is reaped. A child whose handles
//     are all closed before it was waited for is reaped by a background thread: none stays a
//     zombie.
//
// Exit codes: what the child's exit file says when its low byte equals the exit status, else the
// status. A child killed by a signal reads as 15 for SIGKILL (TerminateProcess's code here), 3
// for SIGABRT, 0xC0000005 for SIGSEGV and SIGBUS, 0xC000013A for any other.
//
// A process belongs to the stand-in machine when its environment names the same system root;
// only those can be opened for termination or queries beyond SYNCHRONIZE and limited queries.
// Its account and session are those its environment names (NORV_IDENTITY, NORV_SESSION), else
// the machine's default identity and that account's session. Thread-safe.

#include <cstddef>
#include <cstdint>

#include "win/files.h"
#include "win/handles.h"
#include "win/system_info.h"  // GetCurrentProcessId
#include "win/types.h"

namespace win {

using WORD = std::uint16_t;
using LPBYTE = std::uint8_t*;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;

inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;  // accepted; the priority is not changed
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr WORD SW_SHOW = 5;

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;

inline constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);

struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST*;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
static_assert(sizeof(STARTUPINFOEXW) == 112);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Attribute lists: only PROC_THREAD_ATTRIBUTE_HANDLE_LIST. A null list asks for the size and
// fails with ERROR_INSUFFICIENT_BUFFER. The handle array must outlive the list, as on Windows.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count, DWORD flags,
                                       SIZE_T* size);
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                               void* value, SIZE_T size, void* previous_value, SIZE_T* return_size);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

// Starts the program the command line names (application_name must be null). Errors: 2 (no such
// program), 5 (not executable), 193 (not a program), 267 (no such working folder), 87.
// `environment` is a block of NAME=value entries each ended by a NUL, with one more NUL at the
// end: wide with CREATE_UNICODE_ENVIRONMENT, else narrow (UTF-8); null inherits the caller's.
BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line,
                    const SECURITY_ATTRIBUTES* process_attributes,
                    const SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    void* environment, const wchar_t* current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);

// As CreateProcessW, run as a primary token's account in its session (NORV_IDENTITY and
// NORV_SESSION). Only a SYSTEM caller may do this (else ERROR_PRIVILEGE_NOT_HELD); an
// impersonation token gives ERROR_BAD_TOKEN_TYPE. When this process runs as root and the account
// names a "uid", the child runs as that Unix user.
BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* application_name, wchar_t* command_line,
                          const SECURITY_ATTRIBUTES* process_attributes,
                          const SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                          DWORD creation_flags, void* environment, const wchar_t* current_directory,
                          STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information);

// STILL_ACTIVE while the process runs, else its exit code (see above). The exit code of a
// process we did not start is not known here: ERROR_ACCESS_DENIED once it has ended.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);

// A handle on a running process. ERROR_INVALID_PARAMETER when no such process runs. Termination,
// PROCESS_QUERY_INFORMATION and PROCESS_VM_READ are granted for a process of the caller's own
// account, to an elevated caller unless the target runs as SYSTEM, or when the caller's token has
// SeDebugPrivilege switched on; else ERROR_ACCESS_DENIED, as for any process outside the
// machine. SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION are granted to anyone.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
// Kills the process (needs PROCESS_TERMINATE); `exit_code` cannot be handed on, so its parent
// reads 15. A process that has ended gives ERROR_ACCESS_DENIED.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// The image path from /proc/<pid>/exe (module must be null); the length copied without the NUL,
// cut to the buffer; 0 on failure.
DWORD K32GetModuleFileNameExW(HANDLE process, void* module, LPWSTR file_name, DWORD size);
// The image path as UTF-8 bytes; `*size` in bytes with the NUL on entry, without it on return.
// A path of 260 bytes or more, or a short buffer, gives ERROR_INSUFFICIENT_BUFFER.
BOOL QueryFullProcessImageNameA(HANDLE process, DWORD flags, char* name, DWORD* size);
// Of a process that has not been reaped: creation time in 100 ns ticks since 1601, exit time
// zero, kernel and user time as durations.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
// The session the process runs in (see above); the caller's own process gives its session.
BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id) noexcept;

}  // namespace win
