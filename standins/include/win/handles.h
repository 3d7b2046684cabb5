#pragma once
// Kernel handles of the stand-in platform: a process-wide table from HANDLE values to the objects
// the stand-ins create (tokens, open files). CloseHandle releases an entry; a value that is not
// in the table gives ERROR_INVALID_HANDLE instead of undefined behaviour. Thread-safe; one handle
// is used by one thread at a time.

#include <cstdint>
#include <memory>

#include "win/last_error.h"
#include "win/types.h"

namespace win {

// All bits set: the value CreateFileW returns on failure. GetCurrentProcess returns the same
// value as a pseudo handle that needs no closing.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

HANDLE GetCurrentProcess() noexcept;
BOOL CloseHandle(HANDLE handle) noexcept;

}  // namespace win

namespace standins::handles {

// The base of every object a handle can name.
class object {
 public:
  virtual ~object() = default;
};

// Adds an object to the table and returns its new handle.
win::HANDLE insert(std::unique_ptr<object> value);

// The object behind `handle`, or null. It stays valid until the handle is closed.
object* find(win::HANDLE handle) noexcept;

// The object behind `handle` when it is a T, else null with ERROR_INVALID_HANDLE set.
template <typename T>
T* find_as(win::HANDLE handle) noexcept {
  T* typed = dynamic_cast<T*>(find(handle));
  if (!typed) win::SetLastError(win::ERROR_INVALID_HANDLE);
  return typed;
}

}  // namespace standins::handles
