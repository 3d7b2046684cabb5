#pragma once
// The platform registry readers: a DWORD or a string from registry path text
// ("HKEY_LOCAL_MACHINE\SOFTWARE\..."; the root name must be followed by a backslash), answered
// as a value-or-error result that names what failed:
//   "Invalid registry path" (code 0), "Failed to open registry key" (the open's code),
//   "Failed to retrieve registry value" (the query's code).
// They never log and never throw. No state: any thread may call them.

#include <cstdint>
#include <string>

#include "foundation/expected.h"
#include "win/registry.h"

namespace norv::platform {

// The root key named in `path` (a root name followed by a backslash), or null. When `subkey` is
// given and a root was found, it receives everything after the first backslash as wide text.
win::HKEY splitRegistryPath(const std::string& path, std::wstring* subkey = nullptr);

// A REG_DWORD value; another type is an error with ERROR_UNSUPPORTED_TYPE.
utils::Expected<std::uint32_t> readRegistryDword(const std::string& path, const std::wstring& name,
                                                 std::uint32_t view_flags);

// A REG_SZ or REG_EXPAND_SZ value (unexpanded) as UTF-8, of any length.
utils::Expected<std::string> readRegistryString(const std::string& path, const std::wstring& name,
                                                std::uint32_t view_flags);

}  // namespace norv::platform
