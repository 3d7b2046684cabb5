#pragma once
// Thread descriptions: the name a thread shows to debuggers and system tools.
//
// Linux keeps at most 15 bytes of a thread's name, so SetThreadDescription cuts the UTF-8 form
// of the description to 15 bytes on a character boundary before handing it to the kernel; the
// whole description stays readable through GetThreadDescription (for log lines). Only the
// calling thread can be named: GetCurrentThread() is the one handle these functions accept.
// Any thread may call them; each names only itself.

#include <string>

#include "win/last_error.h"
#include "win/types.h"

namespace win {

inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

// The pseudo handle that stands for the calling thread.
HANDLE GetCurrentThread() noexcept;

// S_OK; E_HANDLE for any handle but GetCurrentThread(); E_INVALIDARG for a null or invalid text.
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) noexcept;

// The whole description last set on the calling thread (empty when none was set).
HRESULT GetThreadDescription(HANDLE thread, std::wstring* description);

}  // namespace win

namespace standins::thread {

// The longest prefix of `utf8` that fits in `max_bytes` without splitting a character.
std::string cut_on_character_boundary(const std::string& utf8, std::size_t max_bytes);

}  // namespace standins::thread
