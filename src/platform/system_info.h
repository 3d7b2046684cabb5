#pragma once
// norv::platform::SystemInfo: what the update pipeline asks about the machine and its user.
// Every operation is static and stateless, may run on any thread, and answers a Windows failure
// with a logged fallback value instead of an exception. Texts are UTF-8 except GetWinDirectory.

#include <optional>
#include <string>

namespace norv::platform {

class SystemInfo {
 public:
  // The root of the volume that holds the Windows folder (the system root here, ending in a
  // separator); "C:\" when the Windows folder is unknown.
  static std::wstring GetWinDirectory();
  // The volume's 32-bit serial as unsigned decimal text; empty on failure.
  static std::string GetVolumeSerial(const std::wstring& root);
  // The serial of the volume holding the Windows folder; empty on failure.
  static std::string GetMachineSerial();
  // SHA-256 (digest text) of the computer name as UTF-16LE followed by the "c:\" serial as four
  // little-endian bytes; nothing when either cannot be read.
  static std::optional<std::string> GetMachineId();
  // "10.0.<CurrentBuild>.<UBR>", "8.1", "8.0", "7.0", or empty text (also when a build value
  // cannot be read).
  static std::string OSVersion();
  // The user's geographical location name (GEO_NAME), read as the console user when running as
  // a service; empty on any failure.
  static std::string getCountryRegion();
  static std::string PlatformName();
};

// The 64 lowercase hexadecimal digits of the SHA-256 digest of exactly these bytes.
std::string sha256Hex(const std::string& text);

}  // namespace norv::platform
