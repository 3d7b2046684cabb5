/*
 * Answers Windows time queries from the nanosecond counts of standins::clock, scaled down by
 * integer division to milliseconds or 100 ns ticks; a remainder is dropped, so 1,999,999 ns is 1
 * ms.
 */
#include "win/timing.h"

#include <chrono>

#include "standins/clock.h"
#include "win/last_error.h"

namespace win {
namespace {

constexpr std::uint64_t kWindowsEpochTicks = 116444736000000000ull;  // 1601 to 1970 in 100 ns

}  // namespace

ULONGLONG GetTickCount64() noexcept {
  return static_cast<ULONGLONG>(standins::clock::boot_time_ns() / 1000000);
}

BOOL QueryUnbiasedInterruptTime(ULONGLONG* unbiased_time) noexcept {
  if (unbiased_time == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *unbiased_time = static_cast<ULONGLONG>(standins::clock::monotonic_ns() / 100);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* system_time) noexcept {
  if (system_time == nullptr) return;
  // The offset is added in 64 bits before the split, so a carry out of the low half reaches the
  // high half.
  const std::uint64_t ticks =
      kWindowsEpochTicks + static_cast<std::uint64_t>(standins::clock::real_time_ns() / 100);
  *system_time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void Sleep(DWORD milliseconds) noexcept {
  standins::clock::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace win
