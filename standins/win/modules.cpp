#include "win/modules.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "standins/root_faults.h"
#include "standins/utf.h"
#include "win/geo.h"
#include "win/last_error.h"

namespace win {
namespace {

struct Export {
  const char* name;
  FARPROC function;
  const char* fault_point;  // the fault that hides it
};

struct Module {
  const char* name;
  const Export* exports;
};

const Export kKernel32Exports[] = {
    {"GetUserDefaultGeoName", reinterpret_cast<FARPROC>(&GetUserDefaultGeoName), "geo.missing"},
    {"GetGeoInfoEx", reinterpret_cast<FARPROC>(&GetGeoInfoEx), "geo.missing"},
    {nullptr, nullptr, nullptr},
};

const Module kModules[] = {
    {"kernel32.dll", kKernel32Exports},
};

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE /*file*/, DWORD /*flags*/) {
  const auto utf8 = name ? standins::utf::to_utf8(name) : std::nullopt;
  if (utf8)
    for (const auto& module : kModules)
      if (strcasecmp(module.name, utf8->c_str()) == 0)
        return reinterpret_cast<HMODULE>(const_cast<Module*>(&module));
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  const auto* found = reinterpret_cast<const Module*>(module);
  const bool known =
      std::any_of(std::begin(kModules), std::end(kModules), [&](const Module& m) { return &m == found; });
  if (known && name)
    for (const Export* e = found->exports; e->name; ++e)
      if (std::strcmp(e->name, name) == 0) {
        if (standins::root_fault_armed(e->fault_point, name)) break;
        return e->function;
      }
  SetLastError(known ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  const auto* found = reinterpret_cast<const Module*>(module);
  for (const auto& m : kModules)
    if (&m == found) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace win
