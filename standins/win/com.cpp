/*
 * Keeps a COM initialisation count for each thread and creates shell link objects. The other
 * initialise calls end in CoInitializeEx, and CoCreateInstance refuses a thread whose count is
 * zero. Each S_OK or S_FALSE needs its own CoUninitialize; once the count is back at zero, the
 * thread may choose another model.
 */
#include "win/com.h"

#include <cstdlib>

#include "win/shell_link.h"

namespace win {
namespace {

struct Apartment {
  DWORD model = 0;
  int count = 0;
};
thread_local Apartment t_apartment;

}  // namespace

// Defined with the shell link object.
HRESULT create_shell_link(REFIID iid, void** object);

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void* /*reserved*/, DWORD co_init) {
  // Only the apartment bit is kept, so other flags never cause a model mismatch.
  const DWORD model = co_init & COINIT_APARTMENTTHREADED;
  if (t_apartment.count > 0) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment = {model, 1};
  return S_OK;
}

void CoUninitialize() {
  // The model may stay behind at count 0, as the next initialisation overwrites it.
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT RoInitialize(RO_INIT_TYPE type) {
  return CoInitializeEx(nullptr,
                        type == RO_INIT_MULTITHREADED ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
}

void RoUninitialize() { CoUninitialize(); }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD /*context*/, REFIID iid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return static_cast<HRESULT>(0x80040110u);  // CLASS_E_NOAGGREGATION
  if (clsid == CLSID_ShellLink) return create_shell_link(iid, object);
  return REGDB_E_CLASSNOTREG;
}

// malloc(0) may return null, which a caller would take for a failed allocation.
void* CoTaskMemAlloc(std::size_t bytes) noexcept { return std::malloc(bytes ? bytes : 1); }

}  // namespace win
