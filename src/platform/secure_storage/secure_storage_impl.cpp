// SecureStorage::SecureStorageImpl: one value's registry and DPAPI work.

#include <stdexcept>
#include <vector>

#include "foundation/strings/hex.h"
#include "logging/log.h"
#include "platform/secure_storage/secure_storage.h"
#include "win/dpapi.h"
#include "win/registry.h"

namespace norv::platform {
namespace {

constexpr const wchar_t* kDescription = L"Norv Secure Storage";

win::HKEY root_of(SecureStorage::Scope scope) {
  return scope == SecureStorage::Scope::CurrentUser ? win::HKEY_CURRENT_USER : win::HKEY_LOCAL_MACHINE;
}

// Sealing and opening both take their flags from here, so the two calls agree on the scope.
win::DWORD dpapi_flags(SecureStorage::Scope scope) {
  return scope == SecureStorage::Scope::CurrentUser ? 0 : win::CRYPTPROTECT_LOCAL_MACHINE;
}

int last_error() { return static_cast<int>(win::GetLastError()); }

// Releases DPAPI output on every exit.
struct LocalBlob {
  // Starts null, so a failed DPAPI call leaves nothing to release; LocalFree accepts null. Do not
  // copy this object, or both copies would free the same memory.
  win::DATA_BLOB blob{0, nullptr};
  ~LocalBlob() { win::LocalFree(blob.pbData); }
};

}  // namespace

SecureStorage::SecureStorageImpl::SecureStorageImpl(const std::string& key, const Location& location)
    : scope_(location.scope), path_(location.path), key_(key) {
  // Keys are ASCII by construction, so the conversion is exact.
  value_name_.assign(key.begin(), key.end());
}

// Queries the size, reads that many bytes, unseals them and decodes the hexadecimal text inside. A
// failing step logs a warning and returns nothing, and the registry key is closed on each path
// that opened it.
std::optional<std::string> SecureStorage::SecureStorageImpl::GetValue() {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyW(root_of(scope_), path_, &key) != win::ERROR_SUCCESS) {
    NORV_LOG_WARN("There is no data key in the registry!");
    return std::nullopt;
  }
  win::DWORD size = 0;
  // A null buffer makes this call report only the length, which then sizes the vector.
  if (win::RegQueryValueExW(key, value_name_.c_str(), nullptr, nullptr, static_cast<win::BYTE*>(nullptr),
                            &size) != win::ERROR_SUCCESS) {
    NORV_LOG_WARN("Failed to get data length with GLE %d", last_error());
    win::RegCloseKey(key);
    return std::nullopt;
  }
  std::vector<win::BYTE> data(size);
  if (win::RegQueryValueExW(key, value_name_.c_str(), nullptr, nullptr, data.data(), &size) !=
      win::ERROR_SUCCESS) {
    NORV_LOG_WARN("Failed to get data length with GLE %d", last_error());
    win::RegCloseKey(key);
    return std::nullopt;
  }
  win::RegCloseKey(key);

  // The second query has set size to the bytes it delivered, so the blob covers those and not just
  // whatever the buffer could hold.
  win::DATA_BLOB sealed{size, data.data()};
  LocalBlob plain;
  if (!win::CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, dpapi_flags(scope_),
                               &plain.blob)) {
    NORV_LOG_WARN("Failed to unprotect data with GLE %d", last_error());
    return std::nullopt;
  }
  // The length has to come from cbData, since the unsealed text has no terminator.
  const std::string hex(reinterpret_cast<const char*>(plain.blob.pbData), plain.blob.cbData);
  try {
    // "616263" gives "abc", while "616" (odd number of digits) and "zz" (not hexadecimal) throw
    // and end in the handler below.
    return utils::string::HexToBytes(hex);
  } catch (const std::exception& error) {
    // A damaged value is no value: the caller makes a new one instead of failing at start-up.
    NORV_LOG_WARN("Failed to decode the protected value for %s: %s", key_.c_str(), error.what());
    return std::nullopt;
  }
}

// Encodes, seals, then writes: "abc" becomes the six characters 616263 before DPAPI sees it.
// Sealing comes before any registry call, so a DPAPI failure leaves the stored value as it was.
bool SecureStorage::SecureStorageImpl::SetValue(const std::string& value) {
  std::string hex = utils::string::BytesToHex(value, /*upper_case=*/false);
  win::DATA_BLOB plain{static_cast<win::DWORD>(hex.size()), reinterpret_cast<win::BYTE*>(hex.data())};
  LocalBlob sealed;
  if (!win::CryptProtectData(&plain, kDescription, nullptr, nullptr, nullptr, dpapi_flags(scope_),
                             &sealed.blob)) {
    NORV_LOG_WARN("Failed to protect data with GLE:%d", last_error());
    return false;
  }
  // Creating the key as a step of its own gives a failure here its own message with the path. The
  // handle is closed at once because the write below names the key by root and path again.
  win::HKEY home = nullptr;
  if (win::RegCreateKeyW(root_of(scope_), path_, &home) != win::ERROR_SUCCESS) {
    NORV_LOG_WARN("Failed to create home for safe data @%ls", path_);
    return false;
  }
  win::RegCloseKey(home);
  if (win::RegSetKeyValueW(root_of(scope_), path_, value_name_.c_str(), win::REG_BINARY, sealed.blob.pbData,
                           sealed.blob.cbData) != win::ERROR_SUCCESS) {
    NORV_LOG_WARN("Failed to set the protected value for %s", key_.c_str());
    return false;
  }
  return true;
}

}  // namespace norv::platform
