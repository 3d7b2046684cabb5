#pragma once
// norv::util::registry: small registry operations on path text such as
// "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor" (see registry_roots.h for how the root is found).
//
// Each operation opens a key, does one thing and closes it; there is no state, so any thread
// may call any operation. Paths, names and string data are UTF-8. Readers take view flags
// (0, KEY_WOW64_64KEY or KEY_WOW64_32KEY) that are added to KEY_READ; writers, the delete and
// key creation work in the process's own view. Failures of the writers and of key creation are
// logged at error level; the readers and the delete fail silently.

#include <cstdint>
#include <string>

#include "win/registry.h"

namespace norv::util::registry {

// The root key named in `path`, or null. When `subkey` is given and the path has a backslash,
// it receives everything after the first backslash; otherwise it is left as it was.
win::HKEY split_registry_path(const std::string& path, std::string* subkey = nullptr);

// Creates `name` below the key at `path` (intermediate keys too). False, logged, when the path
// names no root or the key cannot be created.
bool create_registry_key(const std::string& path, const std::string& name);

// A REG_DWORD value; false when the key or value is missing or the value is of another type.
bool get_registry_dword(const std::string& path, const std::string& name, std::uint32_t view_flags,
                        std::uint32_t& value);

// A REG_SZ or REG_EXPAND_SZ value (unexpanded) as UTF-8; empty on any failure.
std::string get_registry_string(const std::string& path, const std::string& name, std::uint32_t view_flags);

// Writes a REG_DWORD or REG_SZ value; when the key is missing and `create_key` is set, the key
// is created first. True when the value was written; failures are logged.
bool set_registry_dword(const std::string& path, const std::string& name, std::uint32_t value,
                        bool create_key);
bool set_registry_string(const std::string& path, const std::string& name, const std::string& value,
                         bool create_key);

// Deletes a value; failures are ignored.
void delete_registry_value(const std::string& path, const std::string& name);

}  // namespace norv::util::registry
