#pragma once
// How a failing BOOL stand-in call ends, as the platform's own calls do: the error becomes the
// calling thread's last error and the call returns FALSE.

#include "win/last_error.h"

namespace win {

inline BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace win
