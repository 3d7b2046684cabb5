#pragma once
// Kernel handles of the stand-in platform: a process-wide table from HANDLE values to the objects
// the stand-ins create (processes, threads, tokens, snapshots, pipe ends, open files).
//
// A handle value is never reused: values grow in steps of 4, as kernel handles do, so a handle
// that was closed names nothing afterwards and CloseHandle of it (or of null) gives
// ERROR_INVALID_HANDLE instead of reaching another object. Objects are reference-counted: a
// stand-in that looks an object up with find_shared keeps it alive while it works on it, even when
// another thread closes the handle meanwhile. Thread-safe.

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

// The base of every object a handle can name; its dynamic type is its kind.
class object {
 public:
  virtual ~object() = default;
};

// Adds an object to the table and returns its new handle (a unique_ptr converts).
win::HANDLE insert(std::shared_ptr<object> value);

// The object behind `handle`, or null. The shared form keeps it alive while the caller holds it;
// the plain pointer stays valid until the handle is closed.
std::shared_ptr<object> find_shared(win::HANDLE handle) noexcept;
object* find(win::HANDLE handle) noexcept;

// The object behind `handle` when it is a T, else null with ERROR_INVALID_HANDLE set.
template <typename T>
std::shared_ptr<T> find_shared_as(win::HANDLE handle) noexcept {
  auto typed = std::dynamic_pointer_cast<T>(find_shared(handle));
  if (!typed) win::SetLastError(win::ERROR_INVALID_HANDLE);
  return typed;
}
template <typename T>
T* find_as(win::HANDLE handle) noexcept {
  T* typed = dynamic_cast<T*>(find(handle));
  if (!typed) win::SetLastError(win::ERROR_INVALID_HANDLE);
  return typed;
}

}  // namespace standins::handles
