/*
 * Answers Windows queries about the machine from three sources: the machine record, the system
 * root folder and the host's own POSIX calls. Computer name, volume serial and version come from
 * the record, which is read again at each query, so a changed record counts at once. The folder
 * queries share one routine for the buffer-size protocol. VerSetConditionMask packs comparison
 * conditions that VerifyVersionInfoW unpacks again, so both must keep the same layout of three
 * bits per version part.
 */
#include "win/system_info.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <tuple>

#include "standins/machine_record.h"
#include "standins/system_root.h"
#include "standins/utf.h"

namespace win {
namespace {

// The classic NetBIOS limit for a computer name, counted without the terminating NUL.
constexpr DWORD kMaxComputerNameUnits = 15;

std::string computer_name() {
  const auto machine = standins::read_machine_record();
  const auto it = machine.find("computerName");
  // A name from the record is returned exactly as written; only the host name used as a fallback
  // is put in upper case.
  if (it != machine.end() && it->is_string()) return it->get<std::string>();
  char host[256] = {};
  // The call gets one byte less than the zeroed buffer holds, so the name stays terminated even if
  // it is cut.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  std::string name(host);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The drive letter a volume root stands for, or 0 when the text names no volume.
char drive_of(const std::wstring& root) {
  // Only the first two characters count: "c:\\data" gives 'C'. The limit of 0x80 keeps out letters
  // that would not survive the cast to char.
  if (root.size() >= 2 && root[1] == L':' && std::iswalpha(root[0]) && root[0] < 0x80)
    return static_cast<char>(std::toupper(static_cast<int>(root[0])));
  const auto utf8 = standins::utf::to_utf8(root);
  if (!utf8 || utf8->empty() || utf8->front() != '/') return 0;
  const std::string system_root = standins::root::path().string();
  if (utf8->compare(0, system_root.size(), system_root) != 0) return 0;
  const std::string drives = system_root + "/.drives/";
  // With a system root of /r, "/r/.drives/d/x" gives 'D' and "/r/Windows" gives 'C', while "/tmp"
  // was already turned away above.
  if (utf8->compare(0, drives.size(), drives) == 0 && utf8->size() > drives.size())
    return static_cast<char>(std::toupper(static_cast<unsigned char>((*utf8)[drives.size()])));
  return 'C';
}

std::optional<DWORD> serial_of(char drive) {
  const auto machine = standins::read_machine_record();
  const auto volumes = machine.find("volumes");
  if (volumes != machine.end() && volumes->is_object()) {
    const auto it = volumes->find(std::string(1, drive) + ":");
    if (it != volumes->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu)
      return static_cast<DWORD>(it->get<std::uint64_t>());
    // Once the record has a volumes table, that table decides alone: a drive it lacks has no
    // serial, and volumeSerial is not consulted.
    return std::nullopt;
  }
  const auto serial = machine.find("volumeSerial");
  if (drive != 'C' || serial == machine.end() || !serial->is_string()) return std::nullopt;
  try {
    std::size_t used = 0;
    const auto number = std::stoull(serial->get<std::string>(), &used, 16);
    // stoull stops at the first character that is not a hex digit: "12G4" is read as 0x12 with 2
    // of 4 characters used, and is rejected here.
    if (used != serial->get<std::string>().size() || number > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<DWORD>(number);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::tuple<DWORD, DWORD, DWORD> machine_version() {
  const auto machine = standins::read_machine_record();
  const auto os = machine.find("os");
  if (os == machine.end() || !os->is_object()) return {10, 0, 0};
  return {os->value("major", 10u), os->value("minor", 0u), os->value("servicePackMajor", 0u)};
}

BYTE condition_for(ULONGLONG mask, DWORD type_bit) {
  // The position of the type bit selects the field: bit 0x2 has index 1, so its condition sits in
  // bits 3 to 5 of the mask.
  int index = 0;
  while (index < 32 && !(type_bit & (1u << index))) ++index;
  return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

template <typename T>
bool compare(const T& have, const T& want, BYTE condition) {
  switch (condition) {
    case VER_EQUAL:
      return have == want;
    case VER_GREATER:
      return have > want;
    case VER_GREATER_EQUAL:
      return have >= want;
    case VER_LESS:
      return have < want;
    case VER_LESS_EQUAL:
      return have <= want;
    default:
      // A part whose condition was never set reads as 0 and ends here, so the check fails.
      return false;
  }
}

UINT copy_folder(const std::filesystem::path& folder, LPWSTR buffer, UINT size) {
  const auto wide = standins::utf::to_wide(folder.string());
  if (!wide) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Too small a buffer returns the size needed with the NUL, success the length without it. For a
  // path of 10 characters, size 10 returns 11 and copies nothing; size 11 copies and returns 10.
  if (buffer == nullptr || size < wide->size() + 1) return static_cast<UINT>(wide->size() + 1);
  std::wmemcpy(buffer, wide->c_str(), wide->size() + 1);
  return static_cast<UINT>(wide->size());
}

}  // namespace

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto wide = standins::utf::to_wide(computer_name()).value_or(std::wstring());
  // The limit is counted in UTF-16 units as on Windows, where a character beyond the basic plane
  // takes two, although wchar_t may hold it in one.
  const auto units = static_cast<DWORD>(standins::utf::utf16_units(wide));
  // On failure *size becomes the room needed, NUL included; on success it is the length without
  // it. "DESK" needs *size to be at least 5 and then sets it to 4.
  if (wide.empty() || units > kMaxComputerNameUnits || buffer == nullptr || units + 1 > *size) {
    *size = units + 1;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags, LPWSTR file_system_name,
                           DWORD file_system_name_size) {
  try {
    // No root means drive C. A text that names no volume and a volume without a serial both end in
    // ERROR_PATH_NOT_FOUND.
    const char drive = root ? drive_of(root) : 'C';
    const auto number = drive ? serial_of(drive) : std::nullopt;
    if (!number) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    if (serial) *serial = *number;
    if (volume_name && volume_name_size) volume_name[0] = L'\0';
    if (file_system_name && file_system_name_size) file_system_name[0] = L'\0';
    if (max_component_length) *max_component_length = 255;
    if (file_system_flags) *file_system_flags = 0;
    return TRUE;
  } catch (const std::exception&) {
    // Exceptions from reading the record or the root become an error code here, as callers of a
    // Windows function expect.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask, BYTE condition) {
  for (int index = 0; index < 8; ++index)
    if (type_mask & (1u << index)) {
      // The old condition is cleared first, so a later call replaces it. Merely adding the bits
      // would turn 1 followed by 2 into 3, a different condition.
      condition_mask &= ~(ULONGLONG{7} << (index * 3));
      condition_mask |= ULONGLONG{condition & 7u} << (index * 3);
    }
  return condition_mask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask) {
  if (info == nullptr || type_mask == 0 || condition_mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto [major, minor, service_pack] = machine_version();
  // Major, minor and service-pack major form one number, compared from the highest part named;
  // the condition of the highest part named applies to the whole.
  bool holds = true;
  if (type_mask & VER_MAJORVERSION) {
    const BYTE condition = condition_for(condition_mask, VER_MAJORVERSION);
    // A part that is not named takes the machine's own value and so compares equal. On version
    // 10.0, "at least 6.1" compares (10, 0, 0) with (6, 1, 0) and holds, although minor 0 is below
    // 1.
    const auto want =
        std::make_tuple(info->dwMajorVersion, (type_mask & VER_MINORVERSION) ? info->dwMinorVersion : minor,
                        (type_mask & VER_SERVICEPACKMAJOR) ? info->wServicePackMajor : service_pack);
    holds = compare(std::make_tuple(major, minor, service_pack), want, condition);
  } else if (type_mask & VER_MINORVERSION) {
    const auto want = std::make_tuple(
        info->dwMinorVersion, (type_mask & VER_SERVICEPACKMAJOR) ? info->wServicePackMajor : service_pack);
    holds =
        compare(std::make_tuple(minor, service_pack), want, condition_for(condition_mask, VER_MINORVERSION));
  } else if (type_mask & VER_SERVICEPACKMAJOR) {
    // The service pack field is widened to DWORD because compare needs both arguments to be of one
    // type.
    holds = compare(service_pack, DWORD{info->wServicePackMajor},
                    condition_for(condition_mask, VER_SERVICEPACKMAJOR));
  }
  if (!holds) SetLastError(ERROR_OLD_WIN_VERSION);
  return holds ? TRUE : FALSE;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell; the count then falls back to 1, so callers never see
  // zero processors.
  info->dwNumberOfProcessors = count > 0 ? static_cast<DWORD>(count) : 1;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  try {
    return copy_folder(standins::root::path() / "Windows", buffer, size);
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  try {
    return copy_folder(standins::root::path() / "Windows" / "System32", buffer, size);
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

}  // namespace win
