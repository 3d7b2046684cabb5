#pragma once
// Global memory blocks and memory streams of the stand-in platform: what image encoders write
// into and the platform utilities copy out. A moveable block (GMEM_MOVEABLE) is locked to reach
// its bytes; a block of size 0 cannot be locked (GlobalLock gives null), as a discarded block on
// Windows. A fixed allocation (flags without GMEM_MOVEABLE) is the memory itself, zero-filled,
// and only GlobalFree applies to it: WinHTTP hands out its strings so. A stream made over a
// moveable block writes into it, growing it. One block or stream per thread at a time.

#include <cstddef>

#include "win/com.h"

namespace win {

using HGLOBAL = void*;
using SIZE_T = std::size_t;

inline constexpr DWORD ERROR_DISCARDED = 157;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
SIZE_T GlobalSize(HGLOBAL memory);
void* GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
// Null for success (a null argument included), else the argument with ERROR_INVALID_HANDLE.
HGLOBAL GlobalFree(HGLOBAL memory);

struct IStream : IUnknown {
  // Appends at the stream's position; `written` may be null.
  virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;

 protected:
  ~IStream() = default;
};

// A stream over `memory` (a new block when null); with `delete_on_release` the block is freed
// with the stream.
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL delete_on_release, IStream** stream);
// The block under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for anything else.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory);

}  // namespace win
