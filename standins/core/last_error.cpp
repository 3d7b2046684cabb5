/*
 * Keeps the last error per thread, so threads never overwrite each other's.
 */
#include "win/last_error.h"

namespace win {
namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() noexcept { return t_last_error; }
void SetLastError(DWORD error) noexcept { t_last_error = error; }

}  // namespace win
