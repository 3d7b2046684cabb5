#pragma once
// BSTR texts of the stand-in platform: the length-prefixed UTF-16 strings that a callee allocates
// and its caller frees with SysFreeString (the exported functions hand their text results out
// this way).
//
// A BSTR points at the first UTF-16 unit; the four bytes before it hold the text's length in
// bytes (without the terminator), and a 16-bit NUL follows the text. An empty text is an
// allocated BSTR of length 0; only an allocation failure gives null. Any thread.

#include <cstdint>

namespace win {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A copy of the NUL-ended text; null for a null text.
BSTR SysAllocString(const OLECHAR* text);
// A copy of `length` units of `text` (which may hold NULs); with a null text the units are
// zero-filled.
BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length);
// The length in units; 0 for null.
std::uint32_t SysStringLen(BSTR text);
// Frees a BSTR of these functions; null is allowed.
void SysFreeString(BSTR text);

}  // namespace win
