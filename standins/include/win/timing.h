#pragma once
// Time and sleeping of the stand-in platform. Each function reads the stand-in clock
// (standins/clock.h): the real clocks, or the virtual clock a test switched on, under which
// Sleep returns at once after moving the clock forward. Any thread.

#include "win/types.h"

namespace win {

// Milliseconds since the machine started, sleep included (CLOCK_BOOTTIME).
ULONGLONG GetTickCount64() noexcept;

// 100 ns units since the machine started, without time spent asleep (CLOCK_MONOTONIC).
// FALSE with ERROR_INVALID_PARAMETER for a null pointer.
BOOL QueryUnbiasedInterruptTime(ULONGLONG* unbiased_time) noexcept;

// The current UTC time in 100 ns ticks since 1601 (CLOCK_REALTIME moved to the Windows epoch).
void GetSystemTimeAsFileTime(FILETIME* system_time) noexcept;

// Suspends the calling thread for at least `milliseconds` (0 gives up the rest of its turn).
void Sleep(DWORD milliseconds) noexcept;

}  // namespace win
