/*
 * Answers reads from a cached copy and leaves the registry work to a helper object. The key is
 * checked before the helper is built, and Get, Reload and Set each take the lock inherited by the
 * object before touching the copy.
 */
#include "platform/secure_storage/secure_storage.h"

#include <stdexcept>

namespace norv::platform {
namespace {

// The whole key must be one or more of a-z and "_".
bool valid_key(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

SecureStorage::SecureStorage(const std::string& key, const Location& location) {
  if (!valid_key(key)) throw std::invalid_argument("the specified key contains invalid characters!");
  impl_ = std::make_unique<SecureStorageImpl>(key, location);
  cached_ = impl_->GetValue();
}

SecureStorage::~SecureStorage() = default;

std::string SecureStorage::Get() {
  utils::threading::ReaderLockGuard lock(*this);
  return cached_.value_or(std::string());
}

std::optional<std::string> SecureStorage::Reload() {
  utils::threading::WriterLockGuard lock(*this);
  cached_ = impl_->GetValue();
  return cached_;
}

bool SecureStorage::Set(const std::string& value) {
  utils::threading::WriterLockGuard lock(*this);
  // With nothing cached the comparison is skipped, so even an empty text is written the first
  // time.
  if (cached_ && *cached_ == value) return false;
  if (impl_->SetValue(value)) {
    cached_ = value;
    return true;
  }
  cached_ = impl_->GetValue();
  return false;
}

}  // namespace norv::platform
