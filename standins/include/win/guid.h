#pragma once
// GUID creation. CoCreateGuid draws 16 bytes from the kernel's random source (getrandom) and
// marks them as a version-4, RFC 4122 variant identifier, in the field layout of a GUID
// (Data1..Data3 are integers in host order). Any thread may call it.

#include <cstdint>

#include "win/last_error.h"
#include "win/types.h"

namespace win {

inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// S_OK (0), E_POINTER for a null argument, or the HRESULT of the random source's error.
HRESULT CoCreateGuid(GUID* guid) noexcept;

}  // namespace win
