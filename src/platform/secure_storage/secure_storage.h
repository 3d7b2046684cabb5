#pragma once
// norv::platform::SecureStorage: one named text value kept in the registry, sealed with DPAPI
// for the current user or for the whole machine.
//
// An object stands for one value. It reads the value once when it is made and answers Get from
// that copy; Reload reads again, Set writes through (and does nothing when the value equals the
// copy). The value lives under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE, key `Location::path`,
// value name = the key, type REG_BINARY: the whole DPAPI blob of the value's bytes as lowercase
// hexadecimal text (no terminator), described "Norv Secure Storage". That format is shared with
// whatever else on the machine reads these values.
//
// Reading never throws: a missing or damaged value reads as none and is logged at warning level.
// Threads: any thread may call any operation; Get shares the object's lock, Reload and Set hold
// it exclusively for the whole registry and DPAPI work. Separate objects share nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/threading/rw_lock.h"

namespace norv::platform {

class ISecureStorageReadOnly {
 public:
  virtual ~ISecureStorageReadOnly() = default;
  // The cached value, or "" when there is none.
  virtual std::string Get() = 0;
  // Reads the registry again and caches what it finds.
  virtual std::optional<std::string> Reload() = 0;
};

class SecureStorage : public utils::threading::RWLock, public ISecureStorageReadOnly {
 public:
  enum class Scope : std::uint32_t {
    CurrentUser = 0,   // HKEY_CURRENT_USER, the user's DPAPI key
    LocalMachine = 1,  // HKEY_LOCAL_MACHINE, CRYPTPROTECT_LOCAL_MACHINE
  };

  struct Location {
    Scope scope;
    // The registry key below the root. Borrowed: the caller keeps the text alive as long as
    // the storage object.
    const wchar_t* path;
  };

  class SecureStorageImpl;

  // Throws std::invalid_argument "the specified key contains invalid characters!" unless the
  // key is one or more of a-z and "_". Reads the value.
  SecureStorage(const std::string& key, const Location& location);
  ~SecureStorage() override;
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  std::string Get() override;
  std::optional<std::string> Reload() override;
  // True when the value was written; false when it equals the cached value (nothing is
  // written) or the write failed (the cache then holds what the registry holds).
  bool Set(const std::string& value);

 private:
  std::optional<std::string> cached_;
  std::unique_ptr<SecureStorageImpl> impl_;
};

// The registry and DPAPI work of one value; no lock of its own.
class SecureStorage::SecureStorageImpl {
 public:
  SecureStorageImpl(const std::string& key, const Location& location);

  // The stored value; nothing when it is missing, cannot be opened or is damaged.
  std::optional<std::string> GetValue();
  bool SetValue(const std::string& value);

 private:
  Scope scope_;
  const wchar_t* path_;
  std::wstring value_name_;
  std::string key_;
};

}  // namespace norv::platform
