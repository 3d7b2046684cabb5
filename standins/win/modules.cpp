/*
 * Imitates module loading with fixed tables: a module handle is the address of its entry in
 * kModules, and looking up an export walks that entry's list. Fault points can hide a whole module
 * or a single export, so that callers can be run as if it were absent. The path of the running
 * program comes from the /proc/self/exe link instead of the tables.
 */
#include "win/modules.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>

#include "standins/faults.h"
#include "standins/utf.h"
#include "win/dumps.h"
#include "win/geo.h"
#include "win/last_error.h"

namespace win {
namespace {

struct Export {
  const char* name;
  FARPROC function;
  const char* fault_point;  // the fault point that hides it, or null
};

struct Module {
  const char* name;
  const Export* exports;
  const char* fault_point;  // the fault point that hides the whole module, or null
};

// The entry with the null name ends the list; without it the search in GetProcAddress would run
// past the array.
const Export kKernel32Exports[] = {
    {"GetUserDefaultGeoName", reinterpret_cast<FARPROC>(&GetUserDefaultGeoName), "geo.missing"},
    {"GetGeoInfoEx", reinterpret_cast<FARPROC>(&GetGeoInfoEx), "geo.missing"},
    {nullptr, nullptr, nullptr},
};

// "dbghelp.missing" hides the whole module, as on a system without it.
const Export kDbgHelpExports[] = {
    {"MiniDumpWriteDump", reinterpret_cast<FARPROC>(&MiniDumpWriteDump), nullptr},
    {nullptr, nullptr, nullptr},
};

const Module kModules[] = {
    {"kernel32.dll", kKernel32Exports, nullptr},
    {"dbghelp.dll", kDbgHelpExports, "dbghelp.missing"},
};

// The error with which an entry's fault point hides it (`usual` unless its armed `spec` gives one), or 0.
DWORD hiding_error(const char* fault_point, const char* name, DWORD usual) {
  if (fault_point == nullptr) return 0;
  const auto fault = standins::faults::hit(fault_point, name);
  return fault ? fault->error_or(usual) : 0;
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE /*file*/, DWORD /*flags*/) {
  const auto utf8 = name ? standins::utf::to_utf8(name) : std::nullopt;
  // The whole name must match, extension included but without regard to case.
  if (utf8)
    for (const auto& module : kModules)
      if (strcasecmp(module.name, utf8->c_str()) == 0) {
        if (const DWORD error = hiding_error(module.fault_point, utf8->c_str(), ERROR_MOD_NOT_FOUND)) {
          SetLastError(error);
          return nullptr;
        }
        return reinterpret_cast<HMODULE>(const_cast<Module*>(&module));
      }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  const auto* found = reinterpret_cast<const Module*>(module);
  // The handle is compared with the table's addresses before it is dereferenced, so an arbitrary
  // value is refused without being read.
  const bool known =
      std::any_of(std::begin(kModules), std::end(kModules), [&](const Module& m) { return &m == found; });
  if (known && name)
    for (const Export* e = found->exports; e->name; ++e)
      if (std::strcmp(e->name, name) == 0) {
        if (const DWORD error = hiding_error(e->fault_point, name, ERROR_PROC_NOT_FOUND)) {
          SetLastError(error);
          return nullptr;
        }
        return e->function;
      }
  SetLastError(known ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
  return nullptr;
}

// Nothing is unloaded or counted: the call merely validates the handle, which stays usable
// afterwards.
BOOL FreeLibrary(HMODULE module) {
  const auto* found = reinterpret_cast<const Module*>(module);
  for (const auto& m : kModules)
    if (&m == found) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string target(4096, '\0');
  while (true) {
    const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
    if (length < 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer may therefore be incomplete, so the buffer is doubled, from 4096 to 8192, and the
    // link read again.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  const auto wide = standins::utf::to_wide(target);
  if (!wide || buffer == nullptr || size == 0) {
    SetLastError(wide ? ERROR_INSUFFICIENT_BUFFER : ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // The terminator needs room too: a path of 20 characters fits a size of 21 and returns 20. With
  // a size of 10, it stores 9 characters and a terminator and returns 10, which together with the
  // last error tells the caller that the path was cut.
  if (wide->size() >= size) {
    std::wmemcpy(buffer, wide->data(), size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::wmemcpy(buffer, wide->c_str(), wide->size() + 1);
  return static_cast<DWORD>(wide->size());
}

}  // namespace win
