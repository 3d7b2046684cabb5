#pragma once
// Machine information of the stand-in platform, from the root's .system/machine.json:
//   "computerName"   the computer name (else the host name in upper case),
//   "volumes"        {"C:": serial, "D:": serial} (else "volumeSerial", hex text, for C:),
//   "os"             {"major": 10, "minor": 0, "servicePackMajor": 0} (the default),
// and the Windows folders of the root. Any thread may call these functions.

#include <cstdint>

#include "win/last_error.h"
#include "win/types.h"

namespace win {

using WORD = std::uint16_t;
using BYTE = std::uint8_t;

// The name in `buffer` (`*size` characters with the NUL); on success `*size` is its length.
// A name that does not fit fails with ERROR_BUFFER_OVERFLOW and `*size` set to the need.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);

// The serial number of a volume. `root` is a drive root ("C:\", any case) or a native path in
// the system root (a folder below .drives/X belongs to drive X:, anything else to C:). An
// unknown drive fails with ERROR_PATH_NOT_FOUND. Only the serial is reported; the other
// outputs are cleared when given.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags, LPWSTR file_system_name,
                           DWORD file_system_name_size);

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  wchar_t szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask, BYTE condition);
// Compares major, minor and service-pack major (those named in `type_mask`) with the machine's,
// the way Windows does: as one version number, highest part first. FALSE with
// ERROR_OLD_WIN_VERSION when the condition does not hold.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask);

struct SYSTEM_INFO {
  DWORD dwNumberOfProcessors;
};
// The number of processors online.
void GetSystemInfo(SYSTEM_INFO* info);

// <root>/Windows and <root>/Windows/System32: the length without the NUL, or the size needed
// (with the NUL) when `size` is too small; 0 on failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

DWORD GetCurrentProcessId();

}  // namespace win
