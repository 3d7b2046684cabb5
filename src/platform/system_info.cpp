/*
 * Reads facts about the machine from Windows calls and the registry and turns each into text.
 * GetMachineSerial chains GetWinDirectory into GetVolumeSerial, while GetMachineId gathers its own
 * name and serial bytes and passes them to sha256Hex. OSVersion chooses its answer by version
 * comparisons and reads the registry just for the newest family. getCountryRegion prepares the
 * user's identity and the system library, then leaves the two-step geo lookup to read_geo_name. A
 * Windows failure ends the operation early with an empty or default value, except for the token
 * copy in getCountryRegion, which is logged and passed over.
 */
#include "platform/system_info.h"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <vector>

#include "foundation/strings/code_converter.h"
#include "foundation/strings/hex.h"
#include "logging/log.h"
#include "platform/registry/registry_readers.h"
#include "platform/service_helpers.h"
#include "standins/utf.h"
#include "win/geo.h"
#include "win/modules.h"
#include "win/system_info.h"
#include "win/user_tokens.h"

namespace norv::platform {
namespace {

constexpr const char* kCurrentVersionKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

using GetUserDefaultGeoNameFn = int (*)(wchar_t*, int);
using GetGeoInfoExFn = int (*)(const wchar_t*, win::GEOTYPE, wchar_t*, int);

int last_error() { return static_cast<int>(win::GetLastError()); }

// Whether the running system is at least major.minor with the service pack.
bool is_at_least(win::DWORD major, win::DWORD minor, win::WORD service_pack) {
  // The size field must be set before the call, since Windows uses it to recognise the structure's
  // layout.
  win::OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = service_pack;
  win::ULONGLONG mask = 0;
  // Each call adds one field's condition to the mask built so far, so the result has to be fed
  // back in. The fields are compared from major downwards and a larger major decides at once: 10.0
  // passes a check for 6.4 although its minor is smaller.
  mask = win::VerSetConditionMask(mask, win::VER_MAJORVERSION, win::VER_GREATER_EQUAL);
  mask = win::VerSetConditionMask(mask, win::VER_MINORVERSION, win::VER_GREATER_EQUAL);
  mask = win::VerSetConditionMask(mask, win::VER_SERVICEPACKMAJOR, win::VER_GREATER_EQUAL);
  return win::VerifyVersionInfoW(&info,
                                 win::VER_MAJORVERSION | win::VER_MINORVERSION | win::VER_SERVICEPACKMAJOR,
                                 mask) != win::FALSE;
}

// The module handle of a loaded library, released on every exit.
class ScopedModule {
 public:
  // Takes over one reference to the module; null is accepted and then nothing is freed.
  explicit ScopedModule(win::HMODULE module) : module_(module) {}
  ~ScopedModule() {
    if (module_) win::FreeLibrary(module_);
  }
  // Copying is ruled out because two holders would free the same reference twice.
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  win::HMODULE get() const { return module_; }

 private:
  win::HMODULE module_;
};

// The location name through the two geo functions, after the guard and module are in place.
std::string read_geo_name(GetUserDefaultGeoNameFn get_user_geo_name, GetGeoInfoExFn get_geo_info) {
  // Both geo functions are called twice: first without a buffer to learn the size, then with one
  // of that size. Sizes count the terminating null, so "DE" gives 3 and anything below 2 means a
  // failure or an empty name.
  const int name_size = get_user_geo_name(nullptr, 0);
  if (name_size < 2) {
    NORV_LOG_ERROR("[country_region] Invalid buffer size for get user default geo name. Error code %d",
                   last_error());
    return {};
  }
  std::vector<wchar_t> name(static_cast<std::size_t>(name_size), L'\0');
  // The second call must report the same size as the first; a different value, such as 0 for
  // failure or a name changed in between, is treated as an error.
  if (get_user_geo_name(name.data(), name_size) != name_size) {
    NORV_LOG_ERROR("[country_region] Failed to get user default geo name. Error code %d", last_error());
    return {};
  }
  // Drops the terminating null that the size counted: 3 becomes the two characters of "DE".
  const std::wstring location(name.data(), static_cast<std::size_t>(name_size - 1));
  const int info_size = get_geo_info(location.c_str(), win::GEO_NAME, nullptr, 0);
  if (info_size < 2) {
    NORV_LOG_ERROR("[country_region] Invalid buffer size for get geo info. Error code %d", last_error());
    return {};
  }
  std::vector<wchar_t> info(static_cast<std::size_t>(info_size), L'\0');
  if (get_geo_info(location.c_str(), win::GEO_NAME, info.data(), info_size) != info_size) {
    NORV_LOG_ERROR("[country_region] Failed to get geo info. Error code %d", last_error());
    return {};
  }
  const std::string region =
      utils::string::ToUtf8(std::wstring(info.data(), static_cast<std::size_t>(info_size - 1)));
  NORV_LOG_INFO("[country_region] Resulting country code is '%s'", region.c_str());
  return region;
}

}  // namespace

std::wstring SystemInfo::GetWinDirectory() {
  std::array<wchar_t, 261> buffer{};
  const win::UINT length = win::GetWindowsDirectoryW(buffer.data(), 260);
  // Zero means failure. When the buffer is too small, Windows returns the size it needs instead of
  // a length, so a value of 260 or more means the buffer does not hold the path.
  if (length == 0 || length >= 260) {
    NORV_LOG_ERROR("platform::GetWinDirectory failed to get GetWindowsDirectoryW!");
    return L"C:\\";
  }
  // The volume that holds the Windows folder: its parent, the system root.
  std::wstring folder(buffer.data(), length);
  // The cut keeps the slash: "/x/Windows" becomes "/x/". A path without a slash gives the fixed
  // default.
  const auto slash = folder.find_last_of(L'/');
  return slash == std::wstring::npos ? L"C:\\" : folder.substr(0, slash + 1);
}

std::string SystemInfo::GetVolumeSerial(const std::wstring& root) {
  win::DWORD serial = 0;
  if (!win::GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    NORV_LOG_ERROR("platform::GetVolumeSerial GetVolumeInformationW failed");
    return {};
  }
  // A serial of 0 becomes "0", which keeps it distinct from the empty text of a failure.
  return std::to_string(serial);
}

std::string SystemInfo::GetMachineSerial() {
  try {
    // A failed Windows call does not throw here: the root falls back to its default and the serial
    // to empty text, which is then logged and returned. The handler is for exceptions, such as
    // those from string handling.
    const std::wstring root = GetWinDirectory();
    const std::string serial = GetVolumeSerial(root);
    NORV_LOG_INFO("platform::GetMachineSerial %s serial number:%s", utils::string::ToUtf8(root).c_str(),
                  serial.c_str());
    return serial;
  } catch (const std::exception&) {
    NORV_LOG_ERROR("platform::GetMachineSerial failed to get HDD serial number");
    return {};
  }
}

// Always uses drive C, not the root that GetWinDirectory finds, and returns nothing without
// logging. The encoding, the order of the parts and the byte order all feed the digest, so
// changing one gives every machine a new id.
std::optional<std::string> SystemInfo::GetMachineId() {
  // Room for 15 characters and the terminating null. On success the call replaces size with the
  // length without the null, so just the real characters are digested.
  std::array<wchar_t, 16> name{};
  win::DWORD size = 16;
  if (!win::GetComputerNameW(name.data(), &size)) return std::nullopt;
  win::DWORD serial = 0;
  if (!win::GetVolumeInformationW(L"c:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
    return std::nullopt;
  const auto utf16 = standins::utf::to_utf16(std::wstring_view(name.data(), size));
  if (!utf16) return std::nullopt;
  std::string bytes = standins::utf::to_utf16le(*utf16);
  // Appends the lowest byte first whatever the host's byte order: 0x12345678 adds 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((serial >> shift) & 0xFF));
  return sha256Hex(bytes);
}

std::string SystemInfo::OSVersion() {
  // The checks mean "this version or later", so the newest must come first; asking for 6.1 first
  // would also catch every later release.
  if (is_at_least(10, 0, 0) || is_at_least(6, 4, 0)) {
    const auto build = readRegistryString(kCurrentVersionKey, L"CurrentBuild", 0);
    if (!build) {
      NORV_LOG_ERROR("Failed to get registry string for CurrentBuild. Error: %s",
                     build.GetError().message.c_str());
      return {};
    }
    const auto revision = readRegistryDword(kCurrentVersionKey, L"UBR", 0);
    if (!revision) {
      NORV_LOG_ERROR("Failed to get registry DWORD for UBR. Error: %s", revision.GetError().message.c_str());
      return {};
    }
    return "10.0." + build.Value() + "." + std::to_string(revision.Value());
  }
  // Reached just below 6.4. 6.3 also satisfies 6.2, hence the inner check to tell them apart; a
  // version below 6.1 falls through to empty text.
  if (is_at_least(6, 2, 0)) return is_at_least(6, 3, 0) ? "8.1" : "8.0";
  if (is_at_least(6, 1, 0)) return "7.0";
  return {};
}

std::string SystemInfo::getCountryRegion() {
  const win::HANDLE user_token = service_helpers::getUserTokenForActiveSession();
  win::HANDLE duplicate = win::INVALID_HANDLE_VALUE;
  // A failed copy does not end the lookup: the handle is set to the invalid value and the region
  // is read anyway, which for a desktop process is that of its own user.
  if (!win::DuplicateTokenEx(user_token, 0x02000000 /* MAXIMUM_ALLOWED */, nullptr,
                             win::SecurityImpersonation, win::TokenImpersonation, &duplicate)) {
    NORV_LOG_ERROR("[getCountryRegion] Failed to duplicate the token: GLE: %d", last_error());
    duplicate = win::INVALID_HANDLE_VALUE;
  }
  // The copy is a separate handle, so the original can be closed before the copy is used.
  if (user_token != nullptr) win::CloseHandle(user_token);
  // Must stay a named local until read_geo_name has returned, because the geo functions answer for
  // the user the thread is acting as.
  const service_helpers::TryImpersonateThreadAsUser guard(duplicate);

  // Declared after the guard, so it is released before the guard ends. It also has to outlive the
  // function pointers taken from it below.
  const ScopedModule kernel32(
      win::LoadLibraryExW(L"Kernel32.dll", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (kernel32.get() == nullptr) {
    NORV_LOG_ERROR("[getCountryRegion] Error loading Kernel32.dll, error code %d", last_error());
    return {};
  }
  // Looked up at run time because older systems lack these functions; linking to them directly
  // would keep the program from starting there.
  const auto get_user_geo_name =
      reinterpret_cast<GetUserDefaultGeoNameFn>(win::GetProcAddress(kernel32.get(), "GetUserDefaultGeoName"));
  const auto get_geo_info =
      reinterpret_cast<GetGeoInfoExFn>(win::GetProcAddress(kernel32.get(), "GetGeoInfoEx"));
  if (get_user_geo_name == nullptr || get_geo_info == nullptr) {
    NORV_LOG_ERROR("[country_region] New API is not supported on this system.");
    return {};
  }
  NORV_LOG_DEBUG("[country_region] New API is supported. Fetching the region...");
  return read_geo_name(get_user_geo_name, get_geo_info);
}

std::string SystemInfo::PlatformName() { return "win"; }

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The explicit size makes zero bytes inside the text count. The digest is 32 bytes long, which
  // gives 64 digits.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return utils::string::BytesToHex(std::string(reinterpret_cast<const char*>(digest), length), false);
}

}  // namespace norv::platform
