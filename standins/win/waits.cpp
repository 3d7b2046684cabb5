/*
 * Resolves a handle to a waitable object and lets that object do the waiting with the given
 * timeout.
 */
#include "win/waits.h"

#include "win/last_error.h"

namespace win {

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept {
  const auto found = standins::handles::find_shared(handle);
  // A null pointer casts to null, so an unknown handle and an object that cannot be waited on fail
  // alike.
  auto* target = dynamic_cast<standins::handles::waitable*>(found.get());
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return target->wait_for(milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL /*alertable*/) noexcept {
  return WaitForSingleObject(handle, milliseconds);
}

}  // namespace win
