#pragma once
// The COM subset of the stand-in platform: per-thread initialisation with balanced counts (shared
// with the Windows Runtime), interface identifiers, IUnknown, task memory and CoCreateInstance of
// the classes we stand in for (the shell link, win/shell_link.h). Initialisation state is per
// thread.

#include <cstddef>
#include <cstdint>

#include "win/last_error.h"
#include "win/types.h"

namespace win {

using ULONG = std::uint32_t;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// S_OK the first time on a thread, S_FALSE again in the same apartment, RPC_E_CHANGED_MODE in
// another; each success is balanced by one CoUninitialize.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD co_init);
void CoUninitialize();

// The Windows Runtime shares the thread's COM state: RoInitialize(RO_INIT_MULTITHREADED) is
// CoInitializeEx(COINIT_MULTITHREADED) (S_OK, S_FALSE or RPC_E_CHANGED_MODE) and RoUninitialize
// balances one success.
enum RO_INIT_TYPE : DWORD { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };
HRESULT RoInitialize(RO_INIT_TYPE type);
void RoUninitialize();

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// CO_E_NOTINITIALIZED on a thread without COM; REGDB_E_CLASSNOTREG for an unknown class.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// Task memory; CoTaskMemFree (win/known_folders.h) releases it.
void* CoTaskMemAlloc(std::size_t bytes) noexcept;

}  // namespace win
