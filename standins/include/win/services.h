#pragma once
// The Service Control Manager of the stand-in platform: creating services and kernel drivers,
// their access list and failure actions, starting them and reading their status.
//
// A service's record lives where Windows keeps it, in the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>: Type, Start, ErrorControl, ImagePath,
// DisplayName, ObjectName, ImagePathArgv (the argument list a start uses, when the creator gave
// one), FailureActions, and the subkey Security whose value "Security" holds the DACL as SDDL.
// Its run state (state, process, exit code) is <root>/.system/services/<name>.json, changed under
// an flock, so every process of the root sees one state.
//
// Access: creating needs an elevated caller (ERROR_ACCESS_DENIED at OpenSCManagerW with
// SC_MANAGER_CREATE_SERVICE otherwise). Opening a service grants what its DACL gives the caller's
// account and groups; an elevated caller gets what it asks for. The DACL of a new service lets
// SYSTEM and administrators do anything and authenticated users read, not start:
//   D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x2008d;;;AU)
//
// Running: StartServiceW starts an own-process service detached, as SYSTEM in session 0, in
// Windows/System32, from ImagePathArgv when the record has it, else from ImagePath split as a
// command line; the service is RUNNING once its process was started. A kernel driver goes
// RUNNING without a process. A RUNNING service whose process has gone reads STOPPED with
// ERROR_PROCESS_ABORTED (1067). Failure actions are recorded only: nothing restarts a service.
//
// Status scripts: when <root>/.system/services/<name>.script.json exists (standins/services.h),
// each status query is answered by its next record, the last one repeating, in place of the
// real state; StartServiceW then asks the last record served whether the service is stopped.
// This drives the pending states a caller polls through.
//
// Thread-safe; handles may be used from any thread and are closed once.

#include <cstdint>
#include <string>
#include <vector>

#include "win/files.h"     // GENERIC_READ, DELETE
#include "win/security.h"  // PSECURITY_DESCRIPTOR, SECURITY_INFORMATION, READ_CONTROL, WRITE_DAC
#include "win/types.h"

namespace win {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Manager rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Service rights.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
inline constexpr DWORD INFINITE_RESET_PERIOD = 0xFFFFFFFF;

enum SC_ACTION_TYPE {
  SC_ACTION_NONE = 0,
  SC_ACTION_RESTART = 1,
  SC_ACTION_REBOOT = 2,
  SC_ACTION_RUN_COMMAND = 3
};

struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;  // milliseconds
};

struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;  // seconds; INFINITE_RESET_PERIOD never resets the failure count
  LPWSTR lpRebootMsg;   // null: unchanged
  LPWSTR lpCommand;     // null: unchanged
  DWORD cActions;
  SC_ACTION* lpsaActions;
};

// A handle on the manager of this machine (`machine` must be null; `database` null or
// "ServicesActive"). SC_MANAGER_CREATE_SERVICE needs an elevated caller.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD desired_access) noexcept;

// A handle on an existing service: ERROR_SERVICE_DOES_NOT_EXIST (1060) when there is none,
// ERROR_ACCESS_DENIED when its DACL does not grant `desired_access` (GENERIC_READ counts as
// query config and status, enumerate dependents, interrogate and READ_CONTROL).
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) noexcept;

// Closes a manager or service handle; ERROR_INVALID_HANDLE for anything else.
BOOL CloseServiceHandle(SC_HANDLE handle) noexcept;

// Records a new service stopped, with the default DACL above. `manager` needs
// SC_MANAGER_CREATE_SERVICE. Types SERVICE_WIN32_OWN_PROCESS and SERVICE_KERNEL_DRIVER only
// (else ERROR_INVALID_PARAMETER). An own-process service without an account runs as LocalSystem.
// ERROR_SERVICE_EXISTS (1073) when the name is taken, ERROR_INVALID_NAME for an empty name or
// one holding "\" or "/".
//
// `image_argv`, beyond the Windows arguments: the program and its arguments exactly as the
// service gets them (REG_MULTI_SZ ImagePathArgv), so that an argument holding a blank stays one
// argument; empty keeps only `binary_path`, which a start then splits as a command line.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                         LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                         LPCWSTR service_start_name, LPCWSTR password,
                         const std::vector<std::wstring>& image_argv = {}) noexcept;

// SERVICE_CONFIG_FAILURE_ACTIONS with a SERVICE_FAILURE_ACTIONSW only (else
// ERROR_INVALID_LEVEL); needs SERVICE_CHANGE_CONFIG. Stored in FailureActions (and the reboot
// message and command in RebootMessage and FailureCommand), never acted on.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, void* info) noexcept;

// The service's descriptor (DACL_SECURITY_INFORMATION only) in the form the functions of
// win/security.h read; needs READ_CONTROL. A buffer smaller than `*needed` (a null one
// included) fails with ERROR_INSUFFICIENT_BUFFER (122) and reports the size.
BOOL QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed) noexcept;
// Replaces the service's DACL with the descriptor's (absolute or self-relative); needs WRITE_DAC.
BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor) noexcept;

// Starts a stopped service (see above); needs SERVICE_START. ERROR_SERVICE_ALREADY_RUNNING
// (1056) unless it is stopped; a program that cannot be started gives the start's error (2, 5,
// 193). Arguments are not supported: `argument_count` must be 0.
BOOL StartServiceW(SC_HANDLE service, DWORD argument_count, LPCWSTR* arguments) noexcept;

// The current status; needs SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) noexcept;
// The same with the process id, for SC_STATUS_PROCESS_INFO into at least 36 bytes (else
// ERROR_INSUFFICIENT_BUFFER with `*needed` set).
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size,
                          DWORD* needed) noexcept;

}  // namespace win
