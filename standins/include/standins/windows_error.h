#pragma once
// Windows error numbers as std::error_code values, and the mapping of errno to them.
//
// std::system_category() reads numbers as errno on Linux and would give a Windows number a wrong
// text, so code that reports "a Windows error in the system category" uses windows_category().

#include <string_view>
#include <system_error>

#include "win/types.h"

namespace standins {

const std::error_category& windows_category() noexcept;

inline std::error_code make_windows_error(win::DWORD error) noexcept {
  return {static_cast<int>(error), windows_category()};
}

// What a failing file operation means in Windows terms. `creating_new` turns EEXIST into
// ERROR_FILE_EXISTS (a create-new open); `parent_missing` turns ENOENT into ERROR_PATH_NOT_FOUND.
struct errno_context {
  bool creating_new = false;
  bool parent_missing = false;
};
win::DWORD windows_error_from_errno(int err, errno_context context = {}) noexcept;

// Sets the thread's last error from errno and returns it.
win::DWORD set_last_error_from_errno(int err, errno_context context = {}) noexcept;

// The English message of a Windows error number ("" for numbers we do not know).
std::string_view windows_error_text(win::DWORD error) noexcept;

}  // namespace standins
